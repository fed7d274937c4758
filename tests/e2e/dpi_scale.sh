#!/usr/bin/env bash
# The window on displays of 100 %, 150 % and 200 %: the Linux launcher on a private X server of
# that density, or the Windows executable under Wine with LogPixels set in its prefix. At
# each scale, checked from outside: the window is 1040 x 620 logical pixels times the scale, the
# screenshot scaled back down matches the 100 % one, and clicks at scaled logical points land:
# "ИГРАТЬ" (the client is missing, so the settings window opens) and the close control (exit 0).
#   dpi_scale.sh linux LAUNCHER
#   dpi_scale.sh wine BUILD_DIR
#   KW_DPI_SCREENSHOT=FILE   also save the 150 % screenshot there
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 linux LAUNCHER | wine BUILD_DIR" >&2; exit 2; }
mode=$1
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Room for the 2080 x 1240 window.
XVFB_WIDTH=2240 XVFB_HEIGHT=1400
scaled_launcher "$mode" "$2"

# The display density the next launcher start reads.
set_dpi() {
  case $mode in
    linux)
      XVFB_DPI=$1
      start_xvfb
      ;;
    wine) set_wine_dpi "$1" ;;
  esac
}

BOX_X=240 BOX_Y=300 BOX_FILL="16 16 20"  # inside the settings box's left margin

run_at() {  # DPI
  SCALE=$(awk -v d="$1" 'BEGIN { print d / 96 }')
  set_dpi "$1"
  start_launcher "$GAME" "${launch[@]}"
  wait_for_window Kestrelwind 90
  local want_w want_h
  read -r want_w want_h <<<"$(at 1040 620)"
  [ "${WIN_W}x${WIN_H}" = "${want_w}x${want_h}" ] || fail "at $1 dpi the window is ${WIN_W}x${WIN_H}, not ${want_w}x${want_h}"
  wait_until 60 "the enabled (gold) primary button" window_pixel_is $(at $BUTTON_X $BUTTON_Y) $GOLD
  hover $(at 520 500)
  sleep 0.3
  shoot "dpi-$1"
}

# The downscaled screenshot against the 100 % one: the share of pixels off by more than 25 %
# of full scale. Text drawn from fonts baked at another size differs along glyph edges only.
differing_share() {
  local small="$E2E_DIR/small-$1.png"
  convert "$2" -resize 1040x620\! "$small"
  # compare exits 1 when the pictures differ at all; the count it prints is what matters.
  { compare -metric AE -fuzz 25% "$small" "$3" null: 2>&1 || true; } | awk '{ printf "%.4f", $1 / (1040 * 620) }'
}

run_at 96
base=$SHOT
close_window
wait_for_exit 60
[ "$LAUNCHER_STATUS" -eq 0 ] || fail "exit status $LAUNCHER_STATUS at 96 dpi"

for dpi in 144 192; do
  run_at $dpi
  [ $dpi != 144 ] || [ -z "${KW_DPI_SCREENSHOT:-}" ] || cp "$SHOT" "$KW_DPI_SCREENSHOT"
  share=$(differing_share $dpi "$SHOT" "$base")
  log "at $dpi dpi: ${WIN_W}x${WIN_H}, $share of the downscaled pixels differ from 100 %"
  float_cmp "$share" lt 0.01 || fail "at $dpi dpi the downscaled window differs from 100 % in $share of its pixels"

  # "ИГРАТЬ": no client here, so the settings window opens.
  click $(at 190 547)
  wait_until 10 "the settings box after «ИГРАТЬ» at $dpi dpi" window_pixel_is $(at $BOX_X $BOX_Y) $BOX_FILL 1
  # The close control's hover fill at its scaled place, then the click ends the launcher.
  hover $(at $CLOSE_X $CLOSE_Y)
  wait_until 10 "the close control's hover fill at $dpi dpi" window_pixel_is $(at 1000 4) $CLOSE_HOVER
  click $(at $CLOSE_X $CLOSE_Y)
  wait_for_exit 60
  [ "$LAUNCHER_STATUS" -eq 0 ] || fail "exit status $LAUNCHER_STATUS at $dpi dpi"
done
