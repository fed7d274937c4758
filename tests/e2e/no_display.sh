#!/usr/bin/env bash
# A start with no display to show its window on (the X server named by DISPLAY is not there, and
# the session has no other): the launcher must end at once with status 1 and its reason on
# standard error, not run on with a window no screen shows, which would also hold the folder's
# one-instance claim and turn every later start away.
#   no_display.sh LAUNCHER
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 LAUNCHER" >&2; exit 2; }
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# A display number no X server holds; the private Xvfb of other tests use :100-:199.
first=$((RANDOM % 100))
DISPLAY=""
for ((i = 0; i < 100; i++)); do
  n=$((900 + (first + i) % 100))
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
  DISPLAY=":$n"
  break
done
[ -n "$DISPLAY" ] || fail "no unused display number in :900-:999"

game="$E2E_DIR/game"
mkdir -p "$game"
cp "$1" "$game/kestrelwind"
write_closed_settings "$game"
start_launcher "$game" ./kestrelwind
wait_for_exit 30
[ "$LAUNCHER_STATUS" -eq 1 ] || fail "exit status $LAUNCHER_STATUS, not 1"
grep -q '^Error: ' "$E2E_DIR/launcher.err" || fail "no 'Error: ' line on standard error"
log "ended with: $(grep -m1 '^Error: ' "$E2E_DIR/launcher.err")"
