#!/usr/bin/env bash
# The X errors the launcher passes over, under a private Xvfb: the unit tests that need an X
# server (they skip when the suite runs without one), then SDL's own close with a wake-up in
# flight, made certain by stopping the X server at the right moment: with the shell's set-up it
# closes cleanly; without it, Xlib's default handler ends it with status 1 (logged, not
# required: the stop's timing is the helper's, and a loaded machine may miss it).
#   window_system_errors.sh KW_TESTS KW_TEST_STALE_WAKEUP
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 KW_TESTS KW_TEST_STALE_WAKEUP" >&2; exit 2; }
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_xvfb
server=${E2E_PIDS[-1]}
# A sanitized build's helper reports what SDL's system libraries leave, as the launcher does.
export LSAN_OPTIONS="$E2E_LSAN_OPTIONS" TSAN_OPTIONS="$E2E_TSAN_OPTIONS"
KW_X_TESTS=1 "$1" --gtest_filter='WindowSystemErrors.*' >"$E2E_DIR/tests.out" 2>&1 || {
  cat "$E2E_DIR/tests.out" >&2
  fail "the window system's error tests failed"
}
if grep -q '^\[  SKIPPED \]' "$E2E_DIR/tests.out" || ! grep -q '^\[  PASSED  \] 1 test' "$E2E_DIR/tests.out"; then
  cat "$E2E_DIR/tests.out" >&2
  fail "the window system's error tests did not run"
fi

# Bounded: the helper lets the server go within 2 s whatever happens.
status=0
timeout 20 "$2" "$server" >"$E2E_DIR/plain.out" 2>&1 || status=$?
if grep -q 'X_SendEvent' "$E2E_DIR/plain.out"; then
  log "without the shell's set-up: status $status, $(grep -m1 '^X Error' "$E2E_DIR/plain.out")"
else
  log "without the shell's set-up: status $status, no stale wake-up this time"
fi

status=0
timeout 20 "$2" "$server" tolerant >"$E2E_DIR/tolerant.out" 2>&1 || status=$?
if [ "$status" -ne 0 ] || ! grep -qx 'closed' "$E2E_DIR/tolerant.out"; then
  cat "$E2E_DIR/tolerant.out" >&2
  fail "with the shell's set-up the close ended with status $status"
fi
grep -qx 'wake-up in flight' "$E2E_DIR/tolerant.out" ||
  log "the wake-up was pushed after the wait ended: this run did not exercise the close"
log "passed"
