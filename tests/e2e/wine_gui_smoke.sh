#!/usr/bin/env bash
# The release executable under Wine: BUILD_DIR/Kestrelwind.exe in a fresh Wine prefix of its own
# (with its own wineserver, ended afterwards), on a private X server, with a settings file beside
# it that points every address at a closed loopback port. Checks from outside: the window opens
# (named Kestrelwind, 1040 x 620) and draws the launcher (not blank; the enabled gold button once
# the probe has failed), and the process exits 0 when the close control is clicked. Its standard
# error, a file here, holds the probe's diagnostic as UTF-8 bytes.
# Then an update run against a private nginx on loopback (one file fetched, one the server lacks):
# the launcher fetches the file, keeps drawing and exits 0 when closed. Its taskbar list is a
# recorder of ours registered in the prefix (tests/e2e/taskbar_recorder.c; Wine's shows nothing):
# the run's calls are busy, then progress, then the error state at 100 (those the window was
# shown for); a new button (the
# registered message the taskbar sends, sent here by the recorder) gets that state again through
# a list made anew; every list made is released by the time the window has gone.
#   wine_gui_smoke.sh BUILD_DIR
#   KW_WINE_SCREENSHOT=FILE   also save the window's screenshot there
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_xvfb
game="$E2E_DIR/game"
mkdir -p "$game"
wine_launcher "$build" "$game/Kestrelwind.exe"
write_closed_settings "$game"
cp "$game/system/launcher/launcher.json" "$E2E_DIR/settings.orig"

start_launcher "$game" "${launch[@]}"
wait_for_window Kestrelwind 90
[ "${WIN_W}x${WIN_H}" = 1040x620 ] || fail "window is ${WIN_W}x${WIN_H}, not 1040x620"
wait_until 60 "a drawn window" window_drawn
wait_until 60 "the enabled (gold) primary button" window_pixel_is $BUTTON_X $BUTTON_Y $GOLD
shoot wine-main
log "screenshot: standard deviation $(stddev "$SHOT")"
[ -z "${KW_WINE_SCREENSHOT:-}" ] || cp "$SHOT" "$KW_WINE_SCREENSHOT"

close_window
wait_for_exit 30
[ "$LAUNCHER_STATUS" -eq 0 ] || fail "exit status $LAUNCHER_STATUS after the close control"
cmp -s "$E2E_DIR/settings.orig" "$game/system/launcher/launcher.json" || fail "the settings file changed"

# Redirected to a file, a diagnostic stays UTF-8 (not UTF-16, not the ANSI code page).
probe_line=$(grep -a -m1 '^version probe failed: ' "$E2E_DIR/launcher.err") ||
  fail "no probe diagnostic on standard error"
printf '%s' "$probe_line" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1 || fail "the diagnostic is not UTF-8: $probe_line"
[[ "$probe_line" == "version probe failed: сеть: "* ]] || fail "unexpected diagnostic: $probe_line"

# ---- an update run -----------------------------------------------------------------------------
www="$E2E_DIR/www"
mkdir -p "$www/launcher" "$www/client/system"
head -c 2000000 /dev/urandom >"$www/client/system/data.bin"
start_nginx "$www"
origin="http://127.0.0.1:$NGINX_PORT"
cat >"$www/launcher/manifest.json" <<EOF
{
  "version": "2",
  "base_url": "$origin/client/",
  "files": [
    {"path": "system/data.bin", "size": 2000000},
    {"path": "system/missing.bin", "size": 10}
  ]
}
EOF
chmod -R a+rX "$www"
sed -i "s|\"manifest_url\": \"[^\"]*\"|\"manifest_url\": \"$origin/launcher/manifest.json\"|" \
  "$game/system/launcher/launcher.json"

require_tools x86_64-w64-mingw32-gcc
recorder="$E2E_DIR/taskbar_recorder.dll"
calls="$recorder.log"
x86_64-w64-mingw32-gcc -shared -O2 -o "$recorder" "$(dirname "${BASH_SOURCE[0]}")/taskbar_recorder.c" \
  -lole32 -luuid 2>"$E2E_DIR/recorder.build.log" || fail "the taskbar recorder did not build (see recorder.build.log)"
recorder_path=$(env "${WINE_ENV[@]}" "$WINE" winepath -w "$recorder" 2>/dev/null)
env "${WINE_ENV[@]}" timeout 60 "$WINE" reg add \
  'HKLM\Software\Classes\CLSID\{56FDF344-FD6D-11d0-958A-006097C9A090}\InprocServer32' \
  /ve /d "$recorder_path" /f >/dev/null 2>&1 || fail "the taskbar recorder could not be registered"

start_launcher "$game" "${launch[@]}" --check
wait_for_window Kestrelwind 90
fetched() { cmp -s "$www/client/system/data.bin" "$game/system/data.bin"; }
wait_until 60 "system/data.bin fetched" fetched
# One file failed: the button asks for another run, enabled again.
wait_until 30 "the enabled (gold) primary button after the run" window_pixel_is $BUTTON_X $BUTTON_Y $GOLD
errors="$game/system/launcher/launcher-errors.log"
grep -q 'missing.bin' "$errors" 2>/dev/null || fail "the missing file is not in the error log"

# The run's calls, all through the one list, to one window: the states (TBPF_: 1 busy, 2 normal,
# 4 error) in the order they came, and the error state's value. The run starts with the launcher,
# while the window is still hidden: a state it had then is never shown, only the one after it.
error_state_shown() { [ "$(tail -n 2 "$calls" 2>/dev/null | head -n 1 | cut -d' ' -f1,4)" = "state 4" ]; }
wait_until 30 "the taskbar's error state" error_state_shown
window=$(awk '$1 == "state" { print $3; exit }' "$calls")
[ "$(awk '$1 == "made" || $1 == "init"' "$calls" | tr '\n' ' ')" = "made 1 init 1 " ] ||
  fail "not one taskbar list made and set up: $(tr '\n' ';' <"$calls")"
awk -v w="$window" '($1 == "state" || $1 == "value") && ($2 != 1 || $3 != w) { exit 1 }' "$calls" ||
  fail "a taskbar call through another list or to another window: $(tr '\n' ';' <"$calls")"
states=$(awk '$1 == "state" && $4 != last { printf "%s ", $4; last = $4 }' "$calls")
[[ "$states" =~ ^(1\ )?(2\ )?4\ $ ]] || fail "the run's taskbar states were $states, not busy, normal, error"
[ "$(tail -n 1 "$calls")" = "value 1 $window 100 100" ] || fail "the error state's value: $(tail -n 1 "$calls")"

# A new button: the same state again, through a list made before the old one went.
lines=$(wc -l <"$calls")
env "${WINE_ENV[@]}" timeout 60 "$WINE" rundll32.exe "$recorder_path,announce_new_button" Kestrelwind ||
  fail "rundll32 could not send the taskbar's message"
expected="announce $window;made 2;init 2;released 1;state 2 $window 4;value 2 $window 100 100;"
announced() { [ "$(tail -n +$((lines + 1)) "$calls" | tr '\n' ';')" = "$expected" ]; }
wait_until 10 "the error state on the new button" announced

close_window
wait_for_exit 30
[ "$LAUNCHER_STATUS" -eq 0 ] || fail "exit status $LAUNCHER_STATUS after the run and the close control"
[ "$(tail -n 1 "$calls")" = "released 2" ] || fail "the taskbar list was not released with the window: $(tail -n 3 "$calls" | tr '\n' ';')"
