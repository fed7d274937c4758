#!/usr/bin/env bash
# The release executable under Wine: BUILD_DIR/Kestrelwind.exe in a fresh Wine prefix of its own
# (with its own wineserver, ended afterwards), on a private X server, with a settings file beside
# it that points every address at a closed loopback port. Checks from outside: the window opens
# (named Kestrelwind, 1040 x 620) and draws the launcher (not blank; the enabled gold button once
# the probe has failed), and the process exits 0 when the close control is clicked. Its standard
# error, a file here, holds the probe's diagnostic as UTF-8 bytes.
# Then an update run against a private nginx on loopback (one file fetched, one the server lacks),
# so that the taskbar calls of a real run (busy, progress, the error state, the flash) are made
# under Wine: the launcher fetches the file, keeps drawing and exits 0 when closed.
#   wine_gui_smoke.sh BUILD_DIR
#   KW_WINE_SCREENSHOT=FILE   also save the window's screenshot there
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

exe="$build/Kestrelwind.exe"
[ -f "$exe" ] || fail "$exe missing: build the windows preset first"
start_xvfb
start_wine_prefix

game="$E2E_DIR/game"
mkdir -p "$game"
cp "$exe" "$game/Kestrelwind.exe"
write_closed_settings "$game"
cp "$game/system/launcher/launcher.json" "$E2E_DIR/settings.orig"

LAUNCH_ENV=("${WINE_ENV[@]}")
LAUNCH_LIMIT=150
start_launcher "$game" "$WINE" Kestrelwind.exe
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

start_launcher "$game" "$WINE" Kestrelwind.exe --check
wait_for_window Kestrelwind 90
fetched() { cmp -s "$www/client/system/data.bin" "$game/system/data.bin"; }
wait_until 60 "system/data.bin fetched" fetched
# One file failed: the button asks for another run, enabled again.
wait_until 30 "the enabled (gold) primary button after the run" window_pixel_is $BUTTON_X $BUTTON_Y $GOLD
errors="$game/system/launcher/launcher-errors.log"
grep -q 'missing.bin' "$errors" 2>/dev/null || fail "the missing file is not in the error log"
close_window
wait_for_exit 30
[ "$LAUNCHER_STATUS" -eq 0 ] || fail "exit status $LAUNCHER_STATUS after the run and the close control"
