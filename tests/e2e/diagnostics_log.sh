#!/usr/bin/env bash
# The reasons of each start-up refusal are on record: the Linux launcher, or the Windows
# executable under Wine (a GUI program without a console, whose stderr nobody sees). The player
# sees "Сервер обновлений недоступен — можно играть" or a self-update's failure text; the English
# line with the reason must be in system/launcher/launcher-diagnostics.log beside the settings,
# time-stamped, in three starts:
#   1. the product's launcher: the client manifest's address speaks https to a server that
#      answers in plain http, so the TLS handshake fails;
#   2. the tests' launcher (the product's libraries, trusting the test update key with signed
#      manifests and the test CA, tests/e2e/trust): the client manifest on a server whose
#      certificate is not valid yet; a newer launcher published with a signature of other bytes;
#   3. the tests' launcher: a client manifest signed with a key it does not trust; a newer
#      launcher whose version record gives another size than the file has.
# Start 3's manifest comes over https from a server with a certificate of the test CA, so it
# also shows that a build with built-in test certificates (KW_TEST_CA_FILE) trusts them, under
# Wine through Schannel. Each start: no error log (it holds failed downloads only), exit 0 by
# the close control, every line of the log in its own form. And the product's executable carries
# no test key.
#   diagnostics_log.sh linux|wine BUILD_DIR
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 linux|wine BUILD_DIR" >&2; exit 2; }
mode=$1 build=$2
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools minisign openssl

start_xvfb
www="$E2E_DIR/www"
mkdir -p "$www/launcher"
printf '{"version": "1", "files": []}\n' >"$www/launcher/manifest.json"
start_nginx "$www"

# ---- the servers of starts 2 and 3 -------------------------------------------------------------
trust="$E2E_LIB_DIR/trust"
make_certificate good "$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)" "$(date -u -d '+30 days' +%Y%m%d%H%M%SZ)"
make_certificate future 20991201000000Z 21000101000000Z
sign() {  # FILE KEY COMMENT: FILE.minisig
  minisign -S -s "$2" -m "$1" -t "$3" </dev/null >/dev/null 2>&1 || fail "minisign could not sign $1"
}
minisign -G -W -p "$E2E_DIR/other.pub" -s "$E2E_DIR/other.key" >/dev/null 2>&1 || fail "minisign -G"
sign "$www/launcher/manifest.json" "$E2E_DIR/other.key" \
  "timestamp:$(date +%s)"$'\t'"file:manifest.json"$'\t'"version:1"
# What each "new launcher" starts with: an executable of the system, so that the download's
# checks reach the signature.
case $mode in
  linux) printf '\177ELF new launcher' >"$www/launcher/new-launcher" ;;
  wine) printf 'MZ new launcher' >"$www/launcher/new-launcher" ;;
  *) fail "unknown mode $mode" ;;
esac
printf 'other bytes' >"$E2E_DIR/signed-instead"
sign "$E2E_DIR/signed-instead" "$trust/release.key" "timestamp:$(date +%s)"$'\t'"version:99.0.0"
chmod -R a+rX "$www"
start_tls_nginx good "$www"
good="https://localhost:$TLS_PORT"
start_tls_nginx future "$www"
future="https://localhost:$TLS_PORT"
record() {  # FILE SIZE: a version record of 99.0.0 for the new launcher, with a stale signature
  python3 - "$1" "$good/launcher/new-launcher" "$2" "$E2E_DIR/signed-instead.minisig" <<'PY'
import json, sys
out, url, size, signature = sys.argv[1:]
json.dump({"version": "99.0.0", "url": url, "size": int(size), "signature": open(signature).read()},
          open(out, "w"))
PY
}
size=$(stat -c %s "$www/launcher/new-launcher")
record "$www/launcher/stale-signature.json" "$size"
record "$www/launcher/wrong-size.json" $((size + 10))
chmod -R a+rX "$www"

# ---- one start -----------------------------------------------------------------------------------
# start_and_record NAME EXECUTABLE MANIFEST_URL VERSION_URL PATTERN...: the launcher in a client
# folder of its own with those two addresses; waits until the diagnostics log holds a line
# matching each extended regular expression PATTERN after the time stamp, then closes the window.
start_and_record() {
  local name=$1 executable=$2 manifest_url=$3 version_url=$4
  shift 4
  local game="$E2E_DIR/game-$name" pattern
  mkdir -p "$game"
  case $mode in
    linux)
      cp "$executable" "$game/kestrelwind"
      launch=(./kestrelwind)
      ;;
    wine)
      [ -n "${WINE:-}" ] || wine_launcher "$build" "$game/Kestrelwind.exe"  # one prefix for all
      cp "$executable" "$game/Kestrelwind.exe"
      ;;
  esac
  write_closed_settings "$game"
  sed -i -e "s|\"manifest_url\": \"[^\"]*\"|\"manifest_url\": \"$manifest_url\"|" \
    -e "s|\"launcher_version_url\": \"[^\"]*\"|\"launcher_version_url\": \"$version_url\"|" \
    "$game/system/launcher/launcher.json"
  start_launcher "$game" "${launch[@]}"
  wait_for_window Kestrelwind 90
  log_file="$game/system/launcher/launcher-diagnostics.log"
  for pattern in "$@"; do
    recorded() { grep -Eq "^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\] $pattern" "$log_file" 2>/dev/null; }
    wait_until 60 "\"$pattern\" in the diagnostics log of start $name" recorded
    log "$name, on record: $(grep -Em1 "^\[[^]]*\] $pattern" "$log_file")"
  done
  wait_until 10 "the enabled (gold) primary button" window_pixel_is $BUTTON_X $BUTTON_Y $GOLD
  close_window
  wait_for_exit 60
  [ "$LAUNCHER_STATUS" -eq 0 ] || fail "$name: exit status $LAUNCHER_STATUS after the close control"
  [ ! -e "$game/system/launcher/launcher-errors.log" ] ||
    fail "$name: the error log was written: $(cat "$game/system/launcher/launcher-errors.log")"
  # Every line is the log's own form: a time stamp, then one line of text.
  ! grep -Evq '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\] ' "$log_file" ||
    fail "$name: a line of another form in the diagnostics log: $(cat "$log_file")"
}

case $mode in
  linux) product="$build/kestrelwind" tests_launcher="$build/tests/kestrelwind-e2e" ;;
  wine) product="$build/Kestrelwind.exe" tests_launcher="$build/tests/Kestrelwind-e2e.exe" ;;
esac
[ -f "$product" ] && [ -f "$tests_launcher" ] || fail "$product or $tests_launcher missing: build $build first"
# The test key is the tests' launcher's alone: the product's executable never carries it.
test_key=$(sed -n 2p "$trust/release.pub")
grep -qF "$test_key" "$tests_launcher" || fail "the tests' launcher does not carry the test key"
! grep -qF "$test_key" "$product" || fail "$product carries the test update key"
# The TLS library's reason for a certificate not valid yet: OpenSSL's words, or Schannel's chain
# status as curl names it.
not_yet_valid='certificate is not yet valid|NOT_TIME_VALID|not within its validity period'
start_and_record tls "$product" "https://127.0.0.1:$NGINX_PORT/launcher/manifest.json" \
  "$CLOSED_URL/launcher/version.json" 'version probe failed: сеть: .+'
start_and_record dates "$tests_launcher" "$future/launcher/manifest.json" \
  "$good/launcher/stale-signature.json" \
  "version probe failed: сеть: .*($not_yet_valid)" \
  'launcher update signature check failed: .+'
other_id=$(sed -n '1s/.*minisign public key //p' "$E2E_DIR/other.pub")
# The key file's comment drops leading zeros; the launcher names a key id with all 16 digits.
while [ ${#other_id} -lt 16 ]; do other_id=0$other_id; done
start_and_record signatures "$tests_launcher" "$good/launcher/manifest.json" \
  "$good/launcher/wrong-size.json" \
  "manifest signature refused: $good/launcher/manifest.json: .*key id mismatch: signed with key $other_id" \
  'version probe failed: манифест: подпись не прошла проверку' \
  "launcher update download failed: $size bytes instead of $((size + 10))"
