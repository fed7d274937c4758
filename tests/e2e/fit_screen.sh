#!/usr/bin/env bash
# The window on screens it does not fit at their display setting: 150 % on 1280 x 720, 125 % on
# 1366 x 768 and 175 % on 1920 x 1080. The Linux launcher on a private X server of that size and
# density, or the Windows executable under Wine with LogPixels set in its prefix. Checked from
# outside, on each screen: the window keeps its 1040 x 620 proportions at the largest scale not
# above the display's that fits, lies wholly on the screen, and its close control shows its hover
# fill where it is drawn and ends the launcher with status 0.
#   fit_screen.sh linux LAUNCHER
#   fit_screen.sh wine BUILD_DIR
#   KW_FIT_SCREENSHOTS=DIR   also keep a screenshot of each whole screen there
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 linux LAUNCHER | wine BUILD_DIR" >&2; exit 2; }
mode=$1
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

scaled_launcher "$mode" "$2"  # under Wine on a display of its own: each screen below gets a new one

# A screen of that size and density for the next launcher start. Wine keeps the screen's
# geometry in its server for as long as the prefix runs, so the prefix's processes end first.
use_screen() {  # WIDTH HEIGHT DPI
  XVFB_WIDTH=$1 XVFB_HEIGHT=$2
  [ "$mode" = linux ] && XVFB_DPI=$3
  start_xvfb
  if [ "$mode" = wine ]; then
    env "${WINE_ENV[@]}" "$WINESERVER" -k 2>/dev/null || true
    env "${WINE_ENV[@]}" timeout 20 "$WINESERVER" -w 2>/dev/null || true
    set_wine_dpi "$3"
  fi
}

fits() {  # SCREEN_W SCREEN_H DPI
  local screen_w=$1 screen_h=$2 dpi=$3
  use_screen "$screen_w" "$screen_h" "$dpi"
  start_launcher "$GAME" "${launch[@]}"
  wait_for_window Kestrelwind 90
  local where="at $dpi dpi on ${screen_w}x$screen_h"
  [ "$WIN_X" -ge 0 ] && [ "$WIN_Y" -ge 0 ] && [ $((WIN_X + WIN_W)) -le "$screen_w" ] &&
    [ $((WIN_Y + WIN_H)) -le "$screen_h" ] ||
    fail "$where the window ${WIN_W}x$WIN_H at +$WIN_X+$WIN_Y is not wholly on the screen"
  SCALE=$(awk -v w="$WIN_W" 'BEGIN { print w / 1040 }')
  # Not above the display's scale, 1040 x 620 in proportion (to a pixel of rounding), and as
  # large as fits: one side fills the screen, which has no taskbar here.
  float_cmp "$SCALE" le "$(awk -v d="$dpi" 'BEGIN { print d / 96 }')" || fail "$where the scale $SCALE is above the display's"
  local want_h
  want_h=$(awk -v s="$SCALE" 'BEGIN { printf "%d", 620 * s + 0.5 }')
  [ $((WIN_H - want_h)) -le 1 ] && [ $((want_h - WIN_H)) -le 1 ] || fail "$where the window is ${WIN_W}x$WIN_H, not in the proportions of 1040 x 620"
  [ "$WIN_W" -eq "$screen_w" ] || [ "$WIN_H" -eq "$screen_h" ] || fail "$where the window ${WIN_W}x$WIN_H could be larger"
  log "$where: ${WIN_W}x$WIN_H at +$WIN_X+$WIN_Y (scale $SCALE)"

  wait_until 60 "the enabled (gold) primary button $where" window_pixel_is $(at $BUTTON_X $BUTTON_Y) $GOLD
  hover $(at 520 500)
  sleep 0.3
  if [ -n "${KW_FIT_SCREENSHOTS:-}" ]; then
    mkdir -p "$KW_FIT_SCREENSHOTS"
    import -window root "$KW_FIT_SCREENSHOTS/$mode-${screen_w}x$screen_h-$dpi.png"
  fi
  hover $(at $CLOSE_X $CLOSE_Y)
  wait_until 10 "the close control's hover fill $where" window_pixel_is $(at 1000 4) $CLOSE_HOVER
  click $(at $CLOSE_X $CLOSE_Y)
  wait_for_exit 60
  [ "$LAUNCHER_STATUS" -eq 0 ] || fail "exit status $LAUNCHER_STATUS $where"
}

fits 1280 720 144
fits 1366 768 120
fits 1920 1080 168
