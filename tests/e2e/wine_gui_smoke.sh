#!/usr/bin/env bash
# The release executable under Wine: BUILD_DIR/Kestrelwind.exe in a fresh Wine prefix of its own
# (with its own wineserver, ended afterwards), on a private X server, with a settings file beside
# it that points every address at a closed loopback port. Checks from outside: the window opens
# (named Kestrelwind, 1040 x 620) and draws the launcher (not blank; the enabled gold button once
# the probe has failed), and the process exits 0 when the close control is clicked.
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
