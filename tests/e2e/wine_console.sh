#!/usr/bin/env bash
# Diagnostics of the Windows build under Wine, on a console and redirected to a file. A console
# program of the tests writes lines through the product's diagnostic writer, once with standard
# error on a Wine console (a pseudo-terminal made by `script`; the console's code page is 437, so
# UTF-8 written as bytes would come out garbled there) and once into a file, which must hold the
# lines' UTF-8 bytes exactly. Then kwpack.exe the same way, on a client folder with a Cyrillic
# name in it: its lines read right on the console, its progress bar is redrawn there in place
# (one line however often it is drawn), and redirected it writes its lines' bytes and no bar.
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

# ---- kwpack ------------------------------------------------------------------------------------
kwpack="$build/kwpack.exe"
[ -f "$kwpack" ] || fail "$kwpack missing: build the windows preset first"
work="$E2E_DIR/kwpack"
mkdir -p "$work/old/данные" "$work/new/данные"
seq 1 299000 >"$work/old/данные/мир.dat"
seq 1 300000 >"$work/new/данные/мир.dat"  # 1988895 bytes
printf 'readme\n' | tee "$work/old/readme.txt" >"$work/new/readme.txt"
run_kwpack() { (cd "$work" && env LANG=C.UTF-8 "${WINE_ENV[@]}" timeout -k 5 60 "$WINE" "$kwpack" "$@"); }
# Without block indexes: their patch cost line is kwpack_test's, this test is about the bytes.
run_kwpack manifest old --base-url https://example.com/client/ --version 1 --out old.json --no-delta \
  2>"$E2E_DIR/kwpack-manifest.txt" </dev/null || fail "kwpack manifest failed: $(cat "$E2E_DIR/kwpack-manifest.txt")"

# Redirected: the lines' bytes and the C runtime's line end, nothing of a progress bar.
patch=(patch old.json new --base-url https://example.com/patch/ --version p1 --out patch.json --no-delta)
run_kwpack "${patch[@]}" 2>"$E2E_DIR/kwpack-redirected.txt" </dev/null || fail "kwpack patch failed (redirected)"
printf '%s\r\n' "kwpack: patch.json: 1 of 2 files new or changed, 2.0 MB" "kwpack:   данные/мир.dat: 2.0 MB" \
  "kwpack: a returning player downloads 2.0 MB of 1 file, a new player 2.0 MB: the patch saves 0.0 kB (0 %)" \
  >"$E2E_DIR/kwpack-expected.txt"
cmp -s "$E2E_DIR/kwpack-expected.txt" "$E2E_DIR/kwpack-redirected.txt" ||
  fail "kwpack's redirected lines differ: $(od -c "$E2E_DIR/kwpack-redirected.txt" | head -8)"

# On a console, with the xz copies, whose progress bar names the file it compresses.
script -qec "cd $(printf '%q' "$work") && $(printf '%q ' env LANG=C.UTF-8 "${WINE_ENV[@]}" timeout -k 5 60 "$WINE" "$kwpack" "${patch[@]}" --xz)" \
  "$E2E_DIR/kwpack-console.txt" >/dev/null 2>&1 </dev/null || fail "kwpack patch failed (console)"
console=$(tail -n +2 "$E2E_DIR/kwpack-console.txt")
grep -qF "kwpack:   данные/мир.dat: 2.0 MB, xz copy " <<<"$console" ||
  fail "the console does not show kwpack's line of данные/мир.dat: $(cat -v "$E2E_DIR/kwpack-console.txt")"
grep -qF "compressing [########################] 100%  2.0/2.0 MB  данные/мир.dat" <<<"$console" ||
  fail "the console does not show the finished progress bar: $(cat -v "$E2E_DIR/kwpack-console.txt")"
[ "$(grep -c 'compressing \[' <<<"$console")" -eq 1 ] ||
  fail "the progress bar was not redrawn in place: $(cat -v "$E2E_DIR/kwpack-console.txt")"
log "console and redirected diagnostics read right, the launcher's and kwpack's"
