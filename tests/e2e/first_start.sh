#!/usr/bin/env bash
# First start in an empty folder: the launcher alone, no settings, nothing in the environment.
# The built-in site does not resolve here, so the version probe fails and the player may play.
# Checks from outside: the window (name, 1040 x 620, centred), that it draws, that the primary
# button turns enabled gold, that the defaults are written scrambled to
# system/launcher/launcher.json, that the diagnostics log beside it gives the probe's reason, that
# nothing else appears, and a clean exit by the close control.
#   first_start.sh LAUNCHER SETTINGS_DUMP SITE_ORIGIN
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 LAUNCHER SETTINGS_DUMP SITE_ORIGIN" >&2; exit 2; }
launcher=$1 dump=$2 site=$3
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_xvfb
game="$E2E_DIR/game"
mkdir -p "$game"
cp "$launcher" "$game/kestrelwind"

start_launcher "$game" ./kestrelwind
wait_for_window Kestrelwind 30
[ "${WIN_W}x${WIN_H}" = 1040x620 ] || fail "window is ${WIN_W}x${WIN_H}, not 1040x620"
[ "$WIN_X,$WIN_Y" = "$(((XVFB_WIDTH - 1040) / 2)),$(((XVFB_HEIGHT - 620) / 2))" ] ||
  fail "window at +$WIN_X+$WIN_Y is not centred on the ${XVFB_WIDTH}x${XVFB_HEIGHT} screen"
wait_until 20 "a drawn window" window_drawn

# The probe of the unresolvable built-in site fails; the button then reads "play" and is enabled.
# The system resolver decides how long that takes.
wait_until 45 "the enabled (gold) primary button" window_pixel_is $BUTTON_X $BUTTON_Y $GOLD
shoot main
log "screenshot: standard deviation $(stddev "$SHOT")"

settings="$game/system/launcher/launcher.json"
[ -f "$settings" ] || fail "no settings file at system/launcher/launcher.json"
[ "$(head -c 6 "$settings")" = KWCFG1 ] || fail "settings file does not start with KWCFG1"
# The defaults in the written layout: two-space indentation, keys in order, no final line break.
printf '%s' "{
  \"server_name\": \"Kestrelwind\",
  \"site_url\": \"$site\",
  \"manifest_url\": \"$site/launcher/manifest.json\",
  \"patch_url\": \"$site/launcher/patch.json\",
  \"news_url\": \"$site/api/news.php?limit=6\",
  \"launcher_version_url\": \"$site/launcher/version.json\",
  \"launcher_url\": \"$site/launcher/Kestrelwind.exe\",
  \"client_dir\": \"\",
  \"client_exe\": \"system/l2.exe\",
  \"links\": [
    {
      \"label\": \"Новости\",
      \"url\": \"$site/news.php\"
    },
    {
      \"label\": \"Форум\",
      \"url\": \"$site/forum/\"
    },
    {
      \"label\": \"Сайт\",
      \"url\": \"$site\"
    }
  ],
  \"last_version\": null,
  \"last_patch\": null
}" >"$E2E_DIR/expected.json"
"$dump" "$settings" >"$E2E_DIR/written.json" || fail "settings file cannot be unscrambled"
cmp -s "$E2E_DIR/expected.json" "$E2E_DIR/written.json" ||
  fail "settings file does not hold the defaults: $(diff "$E2E_DIR/expected.json" "$E2E_DIR/written.json" | head -20)"

close_window
wait_for_exit 15
[ "$LAUNCHER_STATUS" -eq 0 ] || fail "exit status $LAUNCHER_STATUS after the close control"
! find_window Kestrelwind || fail "the window is still shown after the launcher ended"

# Nothing but the launcher, its settings and its diagnostics log: no error log, no part files, no
# stray folders.
found=$(cd "$game" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
[ "$found" = "./kestrelwind ./system ./system/launcher ./system/launcher/launcher-diagnostics.log ./system/launcher/launcher.json " ] ||
  fail "unexpected files after a first start: $found"
# The reason the default server was not reached is on record, not only on the unseen stderr.
grep -Eq '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\] version probe failed: сеть: ' \
  "$game/system/launcher/launcher-diagnostics.log" ||
  fail "diagnostics log without the probe's failure: $(cat "$game/system/launcher/launcher-diagnostics.log")"
