#!/usr/bin/env bash
# The settings window by mouse and keyboard, with a hand-written plain settings file whose
# addresses all point at a closed loopback port. Checks from outside: the settings control opens
# the box (its fill on screen, the backdrop dimmed, the play button not), "Закрыть" and Escape
# close it again without further input, the settings file stays byte for byte as it was, and
# the launcher exits 0 by its close control.
#   settings_clicks.sh LAUNCHER SETTINGS_DUMP SITE_ORIGIN
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 LAUNCHER SETTINGS_DUMP SITE_ORIGIN" >&2; exit 2; }
launcher=$1
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_xvfb
game="$E2E_DIR/game"
mkdir -p "$game"
cp "$launcher" "$game/kestrelwind"
write_closed_settings "$game"
settings="$game/system/launcher/launcher.json"
cp "$settings" "$E2E_DIR/settings.orig"

start_launcher "$game" ./kestrelwind
wait_for_window Kestrelwind 30
[ "${WIN_W}x${WIN_H}" = 1040x620 ] || fail "window is ${WIN_W}x${WIN_H}, not 1040x620"
# The closed port refuses at once: the button is soon enabled ("play").
wait_until 20 "the enabled (gold) primary button" window_pixel_is $BUTTON_X $BUTTON_Y $GOLD
shoot closed
before=$SHOT

# Inside the settings box's left margin, and a patch of backdrop right of it and below the news.
BOX_X=240 BOX_Y=300
BOX_FILL="16 16 20"
BACKDROP=160x120+860+440
! colour_near "$(pixel "$before" $BOX_X $BOX_Y)" $BOX_FILL || fail "the box's fill shows before the box is open"

click $SETTINGS_X $SETTINGS_Y
wait_until 10 "the settings box" window_pixel_is $BOX_X $BOX_Y $BOX_FILL 1
shoot settings
open=$SHOT
# Black at alpha 160 over the backdrop leaves 95/255 of its brightness; the areas stay undimmed.
ratio=$(awk -v a="$(mean "$open" $BACKDROP)" -v b="$(mean "$before" $BACKDROP)" 'BEGIN { printf "%.3f", a / b }')
log "backdrop brightness with the box open: $ratio of before"
float_cmp "$ratio" gt 0.30 && float_cmp "$ratio" lt 0.45 || fail "backdrop not dimmed as expected ($ratio of before)"
colour_near "$(pixel "$open" $BUTTON_X $BUTTON_Y)" $GOLD || fail "the play button is dimmed with the box open"

# "Закрыть" is the last of the bottom row of buttons. The column x = 720 crosses "Обзор…" and
# then "Закрыть"; the lowest run of button colour in it below the box's top is the bottom row.
row=$(convert "$open" -crop 1x$((620 - 176))+720+176 +repage -depth 8 txt:- |
  awk -F'[,:() ]+' 'NR > 1 {
      # columns: x, y, then the colour as "(R,G,B)"
      d1 = $3 - 48; d2 = $4 - 48; d3 = $5 - 53
      hit = (d1 * d1 <= 36 && d2 * d2 <= 36 && d3 * d3 <= 36)
      if (hit && !inrun) { first = $2; inrun = 1 }
      if (hit) last = $2
      if (!hit) inrun = 0
    }
    END { if (last != "") printf "%d %d", first + 176, last + 176 }')
[ -n "$row" ] || fail "no button row found in the settings box"
read -r top bottom <<<"$row"
log "bottom row of buttons at y $top-$bottom"
[ $((bottom - top + 1)) -ge 30 ] && [ $((bottom - top + 1)) -le 36 ] || fail "button row $top-$bottom is not 34 high"

click 720 $(((top + bottom) / 2))
# No further input: the frame after the click must show the box gone.
wait_until 5 "the settings box to close after «Закрыть»" window_pixel_is_not $BOX_X $BOX_Y $BOX_FILL 1
shoot closed-again
ratio=$(awk -v a="$(mean "$SHOT" $BACKDROP)" -v b="$(mean "$before" $BACKDROP)" 'BEGIN { printf "%.3f", a / b }')
float_cmp "$ratio" gt 0.95 || fail "backdrop still dimmed after «Закрыть» ($ratio of before)"

# Escape closes it too; the key is pressed and released at once.
click $SETTINGS_X $SETTINGS_Y
wait_until 10 "the settings box again" window_pixel_is $BOX_X $BOX_Y $BOX_FILL 1
hover 520 500
xdotool key Escape
wait_until 5 "the settings box to close on Escape" window_pixel_is_not $BOX_X $BOX_Y $BOX_FILL 1

cmp -s "$E2E_DIR/settings.orig" "$settings" || fail "closing the settings window changed the settings file"

close_window
wait_for_exit 15
[ "$LAUNCHER_STATUS" -eq 0 ] || fail "exit status $LAUNCHER_STATUS after the close control"
cmp -s "$E2E_DIR/settings.orig" "$settings" || fail "the settings file changed by the end"
[ ! -e "$game/system/launcher/launcher-errors.log" ] || fail "an error log was written"
