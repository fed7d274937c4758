#!/usr/bin/env bash
# The reasons of a start-up refusal are on record: the Linux launcher, or the Windows executable
# under Wine (a GUI program without a console, whose stderr nobody sees). The client manifest's
# address speaks https to a server that answers in plain http, so the TLS handshake fails and
# the player sees "Сервер обновлений недоступен — можно играть". Checked from outside: the
# probe's English line with the TLS library's reason, time-stamped, in
# system/launcher/launcher-diagnostics.log beside the settings; no error log (it holds failed
# downloads only); exit 0 by the close control.
#   diagnostics_log.sh linux LAUNCHER
#   diagnostics_log.sh wine BUILD_DIR
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 linux LAUNCHER | wine BUILD_DIR" >&2; exit 2; }
mode=$1
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_xvfb
mkdir -p "$E2E_DIR/www/launcher"
printf '{"version": "1", "files": []}\n' >"$E2E_DIR/www/launcher/manifest.json"
chmod -R a+rX "$E2E_DIR/www"
start_nginx "$E2E_DIR/www"

game="$E2E_DIR/game"
mkdir -p "$game"
case $mode in
  linux)
    cp "$2" "$game/kestrelwind"
    launch=(./kestrelwind)
    ;;
  wine) wine_launcher "$2" "$game/Kestrelwind.exe" ;;
  *) fail "unknown mode $mode" ;;
esac
write_closed_settings "$game"
sed -i "s|\"manifest_url\": \"[^\"]*\"|\"manifest_url\": \"https://127.0.0.1:$NGINX_PORT/launcher/manifest.json\"|" \
  "$game/system/launcher/launcher.json"

start_launcher "$game" "${launch[@]}"
wait_for_window Kestrelwind 90
log_file="$game/system/launcher/launcher-diagnostics.log"
recorded() {
  grep -Eq '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\] version probe failed: сеть: .+' "$log_file" 2>/dev/null
}
wait_until 60 "the probe's TLS failure in the diagnostics log" recorded
log "on record: $(grep -m1 'version probe failed' "$log_file")"
wait_until 10 "the enabled (gold) primary button" window_pixel_is $BUTTON_X $BUTTON_Y $GOLD
close_window
wait_for_exit 60
[ "$LAUNCHER_STATUS" -eq 0 ] || fail "exit status $LAUNCHER_STATUS after the close control"
[ ! -e "$game/system/launcher/launcher-errors.log" ] ||
  fail "the error log was written: $(cat "$game/system/launcher/launcher-errors.log")"
# Every line is the log's own form: a time stamp, then one line of text.
! grep -Evq '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\] ' "$log_file" ||
  fail "a line of another form in the diagnostics log: $(cat "$log_file")"
