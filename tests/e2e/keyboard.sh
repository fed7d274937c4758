#!/usr/bin/env bash
# The launcher by keyboard alone (xdotool keys, the pointer parked outside the window), with a
# plain settings file whose addresses all point at a closed loopback port. Checked from outside:
# Tab brings the ring to "ИГРАТЬ" and Enter presses it (no client here: the settings window
# opens); in the settings window Tab reaches the folder field, typed text lands there and Enter
# saves (the file is then written scrambled, with the folder); Tab and Space open the settings
# window again, Tab and Enter reach and press "Закрыть"; Tab and Enter on the close control end
# the launcher with status 0. The Linux launcher, or the Windows executable under Wine, whose keys
# come through Wine's own keyboard messages to SDL's Windows back end.
#   keyboard.sh linux LAUNCHER SETTINGS_DUMP
#   keyboard.sh wine BUILD_DIR
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 linux LAUNCHER SETTINGS_DUMP | wine BUILD_DIR" >&2; exit 2; }
mode=$1
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_xvfb
game="$E2E_DIR/game"
mkdir -p "$game"
case $mode in
  linux)
    [ $# -eq 3 ] || fail "usage: $0 linux LAUNCHER SETTINGS_DUMP"
    cp "$2" "$game/kestrelwind"
    launch=(./kestrelwind)
    dump=("$3")
    ;;
  wine)
    wine_launcher "$2" "$game/Kestrelwind.exe"
    dump=(env "${WINE_ENV[@]}" "$WINE" "$(cd "$2" && pwd)/tests/kw_settings_dump.exe")
    ;;
  *) fail "unknown mode $mode" ;;
esac
write_closed_settings "$game"
settings="$game/system/launcher/launcher.json"

start_launcher "$game" "${launch[@]}"
wait_for_window Kestrelwind 90
wait_until 60 "the enabled (gold) primary button" window_pixel_is $BUTTON_X $BUTTON_Y $GOLD
xdotool mousemove 1270 790  # outside the window: nothing is hovered
xdotool windowfocus --sync "$WIN_ID"
# The ring runs 2 px outside a control, in the light gold of the primary button's outline.
RING="236 206 150"
ring_over_button() { window_pixel_is 190 516 $RING 60 || window_pixel_is 190 515 $RING 60; }
ring_over_button && fail "a ring shows before the keyboard was used"

# Through XTEST to the focused window: events sent to a window (--window) carry no time stamp,
# and SDL takes a release and a press queued together with equal stamps for an auto-repeat.
keys() { local key; for key in "$@"; do xdotool key "$key"; sleep 0.1; done; }

# Bug-report button, settings, minimise, close, then "ИГРАТЬ".
keys Tab Tab Tab Tab Tab
wait_until 5 "the ring around «ИГРАТЬ»" ring_over_button
shoot ring
keys Return
BOX_X=240 BOX_Y=300 BOX_FILL="16 16 20"
wait_until 5 "the settings window after Enter on «ИГРАТЬ»" window_pixel_is $BOX_X $BOX_Y $BOX_FILL 1

keys Tab
sleep 0.3
xdotool type --delay 50 "games"
keys Return
wait_until 5 "the settings window to close on Enter" window_pixel_is_not $BOX_X $BOX_Y $BOX_FILL 1
saved() { [ "$(head -c 6 "$settings")" = KWCFG1 ]; }
wait_until 5 "the settings saved" saved
"${dump[@]}" "$settings" | grep -q '"client_dir": "games"' || fail "the typed folder is not in the saved settings"

# Settings again by Tab and Space, then "Закрыть" (folder, "Обзор…", file, three buttons).
keys Tab Tab space
wait_until 5 "the settings window after Space on its control" window_pixel_is $BOX_X $BOX_Y $BOX_FILL 1
keys Tab Tab Tab Tab Tab Tab Return
wait_until 5 "the settings window to close on «Закрыть»" window_pixel_is_not $BOX_X $BOX_Y $BOX_FILL 1

# The ring starts over in the main window: bug-report button, settings, minimise, close.
keys Tab Tab Tab Tab Return
wait_for_exit 15
[ "$LAUNCHER_STATUS" -eq 0 ] || fail "exit status $LAUNCHER_STATUS after Enter on the close control"
