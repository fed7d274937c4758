#!/usr/bin/env bash
# The X errors the launcher passes over, under a private Xvfb: the unit tests that need an X
# server, which skip when the suite runs without one.
#   window_system_errors.sh KW_TESTS
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 KW_TESTS" >&2; exit 2; }
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_xvfb
KW_X_TESTS=1 "$1" --gtest_filter='WindowSystemErrors.*' >"$E2E_DIR/tests.out" 2>&1 || {
  cat "$E2E_DIR/tests.out" >&2
  fail "the window system's error tests failed"
}
if grep -q '^\[  SKIPPED \]' "$E2E_DIR/tests.out" || ! grep -q '^\[  PASSED  \] 1 test' "$E2E_DIR/tests.out"; then
  cat "$E2E_DIR/tests.out" >&2
  fail "the window system's error tests did not run"
fi
log "passed"
