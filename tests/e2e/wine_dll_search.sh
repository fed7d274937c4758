#!/usr/bin/env bash
# A DLL planted beside the release executable, under Wine: BUILD_DIR/Kestrelwind.exe runs in a game
# folder that also holds a DLL under the name of each DLL the exe imports that is not one of
# Windows' KnownDLLs (those of its import table and the delay-loaded ones of BUILD_DIR/delay-load).
# Windows takes such a DLL from the exe's folder before System32; a planted one that is loaded
# leaves a marker file (tests/e2e/planted_dll.c). The launcher runs until its window shows the
# probe's outcome (networking and drawing have run) and is closed: no marker may appear, and the
# DLLs of those names that it did load must come from System32.
#   wine_dll_search.sh BUILD_DIR
# Wine prefers its own builtin DLLs to one beside the exe; NAME=n,b in WINEDLLOVERRIDES makes it
# search for them as Windows does.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib.sh"

exe="$build/Kestrelwind.exe"
[ -f "$exe" ] || fail "$exe missing: build the windows preset first"
mingw=x86_64-w64-mingw32
require_tools $mingw-gcc $mingw-objdump $mingw-nm

# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs of Windows 10 and 11: these and
# the DLLs they import are loaded from System32, whatever lies beside the exe.
known_dlls=" advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 msctf
  msvcrt normaliz nsi ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi user32 wldap32
  ws2_32 "
dll_names() { $mingw-objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: \(.*\)\.[dD][lL][lL]$/\1/p' | tr 'A-Z' 'a-z'; }
imported=$(dll_names "$exe")
delay_loaded=$(cd "$build/delay-load" 2>/dev/null && for def in *.def; do [ -f "$def" ] && echo "${def%.def}"; done || true)
candidates=()
for dll in $(printf '%s\n%s\n' "$imported" "$delay_loaded" | sort -u); do
  case "$known_dlls" in *" $dll "*) continue ;; esac
  # Bound when the process starts, before any of the launcher's code can restrict the search.
  grep -qx "$dll" <<<"$imported" && fail "the exe imports $dll.dll directly: Windows looks for it beside the exe first"
  candidates+=("$dll")
done
[ ${#candidates[@]} -gt 0 ] || fail "the exe imports no DLL outside the KnownDLLs: nothing to plant"

# Wine's own copies of the KnownDLLs import a few more DLLs than Windows' do (its user32 imports
# version.dll), and it looks for those beside the exe as well. Such a name cannot be shown here:
# it is not planted, and the check above is what stands for it.
wine_dlls=""
for dir in /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/wine/x86_64-windows /usr/lib64/wine/x86_64-windows; do
  [ -f "$dir/user32.dll" ] && { wine_dlls=$dir; break; }
done
[ -n "$wine_dlls" ] || { log "SKIP: Wine's x86_64-windows DLL folder not found"; exit $E2E_SKIP; }
queue=$(for dll in $imported; do case "$known_dlls" in *" $dll "*) echo "$dll" ;; esac; done)
reached=" "
while [ -n "$queue" ]; do
  read -r dll rest <<<"$(echo $queue)"
  queue=$rest
  case "$reached" in *" $dll "*) continue ;; esac
  reached+="$dll "
  [ -f "$wine_dlls/$dll.dll" ] && queue+=" $(dll_names "$wine_dlls/$dll.dll" | tr '\n' ' ')"
done
planted=()
for dll in "${candidates[@]}"; do
  case "$reached" in
    *" $dll "*) log "not planted: $dll.dll, which Wine's own system DLLs import (delay-loaded by the exe)" ;;
    *) planted+=("$dll") ;;
  esac
done
[ ${#planted[@]} -gt 0 ] || fail "every DLL to plant is one Wine's system DLLs import: nothing shown"
log "planted beside the exe: ${planted[*]}"

game="$E2E_DIR/game"
mkdir -p "$game"
for dll in "${planted[@]}"; do
  # The same exports as the real DLL, so that a loader binding the exe's imports to it succeeds.
  import_library=$($mingw-gcc -print-file-name="lib$dll.a")
  [ -f "$import_library" ] || fail "no MinGW import library for $dll.dll"
  { echo "LIBRARY $dll.dll"
    echo "EXPORTS"
    $mingw-nm --defined-only "$import_library" | awk '$2 == "T" { print "  " $3 " = planted_export" }' | sort -u
  } >"$E2E_DIR/$dll.def"
  $mingw-gcc -shared -O2 -o "$game/$dll.dll" "$here/planted_dll.c" "$E2E_DIR/$dll.def" 2>"$E2E_DIR/$dll.build.log" ||
    fail "building the planted $dll.dll failed (see $E2E_DIR/$dll.build.log)"
done

start_xvfb
start_wine_prefix
cp "$exe" "$game/Kestrelwind.exe"
write_closed_settings "$game"

# A planted DLL that was loaded fails the test at once, whatever the launcher does next.
no_planted_dll_loaded() {
  local marker
  for marker in "$game"/*.loaded; do
    [ -e "$marker" ] || continue
    fail "the planted $(basename "$marker" .loaded) beside the exe was loaded"
  done
}
window_up() { no_planted_dll_loaded && find_window Kestrelwind; }
probe_done() { no_planted_dll_loaded && window_pixel_is $BUTTON_X $BUTTON_Y $GOLD; }

overrides=$(IFS=,; echo "${planted[*]}")
LAUNCH_ENV=("${WINE_ENV[@]}" "WINEDLLOVERRIDES=mscoree,mshtml=;$overrides=n,b" "WINEDEBUG=-all,+loaddll")
LAUNCH_LIMIT=150
start_launcher "$game" "$WINE" Kestrelwind.exe
wait_until 90 "a window named Kestrelwind" window_up
wait_until 60 "the enabled (gold) primary button" probe_done
close_window
wait_for_exit 30
no_planted_dll_loaded
[ "$LAUNCHER_STATUS" -eq 0 ] || fail "exit status $LAUNCHER_STATUS after the close control"

# Wine's loader names every module it loads: the planted names it loaded came from System32.
loaded=()
for dll in "${planted[@]}"; do
  lines=$(grep -i "Loaded L\".*\\\\$dll\\.dll\"" "$E2E_DIR/launcher.err" || true)
  [ -n "$lines" ] || continue
  if grep -viq '\\system32\\' <<<"$lines"; then
    fail "$dll.dll was loaded from outside System32: $(grep -vi '\\system32\\' <<<"$lines" | head -1)"
  fi
  loaded+=("$dll")
done
# None loaded would prove nothing about the search that binds them.
[ ${#loaded[@]} -gt 0 ] || fail "the run loaded none of the planted names (no loader trace in $E2E_DIR/launcher.err?)"
log "loaded from System32 while running: ${loaded[*]}"
