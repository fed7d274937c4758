#!/usr/bin/env bash
# Diagnostics of the Windows build under Wine, on a console and redirected to a file. A console
# program of the tests writes lines through the product's diagnostic writer, once with standard
# error on a Wine console (a pseudo-terminal made by `script`; the console's code page is 437, so
# UTF-8 written as bytes would come out garbled there) and once into a file, which must hold the
# lines' UTF-8 bytes exactly.
#   wine_console.sh BUILD_DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools script

helper="$build/tests/kw_test_diagnostic.exe"
[ -f "$helper" ] || fail "$helper missing: build the windows preset first"
start_wine_prefix
lines=("update check failed: сеть: соединение сброшено" "№ ₽ € ™ → − «» ąłż řů ğış αβΩ")
# Wine reads the arguments, and writes to the terminal, in the locale's character set.
run_helper=(env LANG=C.UTF-8 "${WINE_ENV[@]}" timeout -k 5 60 "$WINE" "$helper" "${lines[@]}")

# Redirected: the bytes and the C runtime's line end of a text stream.
"${run_helper[@]}" 2>"$E2E_DIR/redirected.txt" >/dev/null </dev/null || fail "the helper failed (redirected)"
printf '%s\r\n' "${lines[@]}" >"$E2E_DIR/expected.txt"
cmp -s "$E2E_DIR/expected.txt" "$E2E_DIR/redirected.txt" ||
  fail "redirected diagnostics differ: $(od -c "$E2E_DIR/redirected.txt" | head -5)"

# On a console: the text as the terminal shows it (after the first line, where `script` names
# the command).
script -qec "$(printf '%q ' "${run_helper[@]}")" "$E2E_DIR/console.txt" >/dev/null 2>&1 </dev/null ||
  fail "the helper failed (console)"
for line in "${lines[@]}"; do
  tail -n +2 "$E2E_DIR/console.txt" | grep -qF "$line" || fail "the console does not show \"$line\": $(cat -v "$E2E_DIR/console.txt")"
done
log "console and redirected diagnostics read right"
