#!/usr/bin/env bash
# kwpack check against nginx on a loopback port: a signed client with xz copies, block indexes
# and a mirror, a signed patch, and a signed launcher build with its version record (over https,
# as launchers read it), pass it; then each mistake an operator makes while publishing, one row
# at a time on a fresh copy of the good site, must give its own problem line and exit status 1;
# last, a certificate expired or not yet valid on an https server is a problem, and one that
# ends within --cert-days a warning. The Linux kwpack, or the Windows one under Wine (its TLS is
# Schannel's).
#   kwpack_check.sh linux|wine BUILD_DIR
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 linux|wine BUILD_DIR" >&2; exit 2; }
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools xz python3 minisign
target_kwpack "$1" "$(realpath "$2")"
run_kwpack() { "${kwpack[@]}" "$@"; }
unix_lines() { sed -i 's/\r$//' "$1"; }  # the Windows kwpack ends its lines with CR LF
cd "$E2E_DIR"

# ---- the operator's good release ----------------------------------------------------------------
run_kwpack keygen --out release >/dev/null 2>&1 || fail "kwpack keygen"
run_kwpack keygen --out other >/dev/null 2>&1 || fail "kwpack keygen (other)"
mkdir -p client/system client/data
printf 'MZ client\n' >client/system/l2.exe
seq 1 100000 >client/data/numbers.txt           # compresses well: gets an xz copy
head -c 300000 /dev/urandom >client/data/random.bin
seq -f 'line %g of the words' 1 50000 >client/data/words.txt  # an xz copy the patch leaves alone
cp -r client client2                              # the patched client: one file changed, one new
seq 1 100001 >client2/data/numbers.txt
printf '[patch]\n' >client2/data/new.ini

good=$E2E_DIR/good
mkdir -p "$good/launcher" "$good/client" "$good/patch"
mkdir -p "$E2E_DIR/www"
start_nginx "$E2E_DIR/www"
origin="http://127.0.0.1:$NGINX_PORT"
pack() { run_kwpack "$@" 2>>"$E2E_DIR/pack.log" || fail "kwpack $1 failed: $(tail -3 "$E2E_DIR/pack.log")"; }
pack manifest client --base-url "$origin/client" --version 1 --xz --key release.key \
  --out "$good/launcher/manifest.json"
mv "$good/launcher/xz" "$good/client/xz"
mv "$good/launcher/delta" "$good/client/delta"
cp -r client/. "$good/client/"
# The patch against the online manifest, its files under /patch.
make_patch() {  # CLIENT_DIR VERSION OUT
  run_kwpack patch "$good/launcher/manifest.json" "$1" --base-url "$origin/patch" --version "$2" \
    --key release.key --out "$3" 2>>"$E2E_DIR/pack.log" || fail "kwpack patch failed"
}
make_patch client2 p1 "$good/launcher/patch.json"
cp client2/data/numbers.txt client2/data/new.ini "$good/patch/"
mkdir -p "$good/patch/data" && mv "$good/patch/numbers.txt" "$good/patch/new.ini" "$good/patch/data/"
cp "$good/launcher/patch.json" previous-patch.json   # what was published last time
# A mirror of the client's files, named by hand in the manifest, which is then signed again.
cp -r "$good/client" "$good/mirror"
python3 - "$good/launcher/manifest.json" "$origin/mirror" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["mirrors"] = [sys.argv[2]]
open(sys.argv[1], "w").write(json.dumps(d, indent=2) + "\n")
PY
pack sign-manifest "$good/launcher/manifest.json" --key release.key

www=$E2E_DIR/www
publish_good() { rm -rf "$www" && cp -r "$good" "$www" && chmod -R a+rX "$www"; }
# The launcher's release, over https from the same folder with a certificate of the test CA: a
# Linux build's head and its version marker, signed for 0.2.0.
ca=$E2E_LIB_DIR/trust/ca.crt
make_certificate good "$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)" "$(date -u -d '+300 days' +%Y%m%d%H%M%SZ)"
start_tls_nginx good "$www"
secure="https://localhost:$TLS_PORT"
printf '\177ELF a launcher build\0kestrelwind-launcher-version=0.2.0\0' >launcher-build
pack sign launcher-build --key release.key --version 0.2.0 --url "$secure/launcher/Kestrelwind.exe" \
  --out "$good/launcher/version.json"
cp launcher-build "$good/launcher/Kestrelwind.exe"
launcher_size=$(stat -c %s launcher-build)

run_check() {  # ARGS...: the check's stderr in check.log, its exit status in $status
  status=0
  run_kwpack check --manifest "$origin/launcher/manifest.json" --patch "$origin/launcher/patch.json" \
    --launcher "$secure/launcher/version.json" --ca "$ca" "$@" 2>check.log || status=$?
  unix_lines check.log
}

# ---- the good release passes --------------------------------------------------------------------
publish_good
run_check --pub release.pub --previous previous-patch.json
[ "$status" -eq 0 ] || fail "the good release: exit status $status: $(cat check.log)"
grep -q '^kwpack check: 5 of 5 files checked, [0-9]* bytes read: no problems$' check.log ||
  fail "the good release's summary: $(cat check.log)"
grep -q "^kwpack check: signatures checked with key [0-9A-F]\{16\} of release.pub$" check.log ||
  fail "the check does not say which key it used: $(cat check.log)"
grep -qF "kwpack check: launcher 0.2.0: $secure/launcher/Kestrelwind.exe, $launcher_size bytes, SHA-256 $(sha256sum launcher-build | cut -c1-64), signed by key" check.log ||
  fail "the check does not say what it found of the launcher: $(cat check.log)"
! grep -q 'warning' check.log || fail "a warning about the good release: $(cat check.log)"
run_check --pub release.pub --sample 2
[ "$status" -eq 0 ] && grep -q '^kwpack check: 2 of 5 files checked' check.log ||
  fail "--sample 2: $(cat check.log)"
# Without --pub a kwpack built without signed manifests says that it checked no signature.
run_check
[ "$status" -eq 0 ] || fail "without --pub: exit status $status: $(cat check.log)"
grep -q '^kwpack check: signed manifests off, update key none, site https://' check.log &&
  grep -q '^kwpack check: signatures not checked' check.log &&
  grep -q '^kwpack check: launcher 0.2.0: .*, signature not checked' check.log ||
  fail "without --pub the check does not say what it checked: $(cat check.log)"

# ---- one row per mistake: what it does to the good site, and the problem line expected ----------
# Fields apart by "|": no pipe inside a row's commands.
other_id=$(sed -n '1s/.*minisign public key //p' other.pub)
release_id=$(sed -n '1s/.*minisign public key //p' release.pub)
edit_json() {  # FILE PYTHON: edits the parsed document "d" in place, as a hand edit would
  python3 - "$1" "$2" <<'PY'
import json, sys
path, code = sys.argv[1], sys.argv[2]
d = json.load(open(path))
exec(code)
open(path, "w").write(json.dumps(d, indent=2) + "\n")
PY
}
# minisign signs with kwpack's key as well, here with a trusted comment that expired long ago.
sign_expired() {
  minisign -S -s release.key -m "$www/launcher/manifest.json" \
    -t "timestamp:1700000000"$'\t'"file:manifest.json"$'\t'"version:1"$'\t'"expires:1700000600" </dev/null
}
rows=(
  "a signature past its expiry|sign_expired|manifest.json: манифест: срок подписи истёк "
  "no .minisig served (the nginx example without it)|rm $www/launcher/manifest.json.minisig|manifest.json.minisig: HTTP 404"
  "manifest signed with a key that is not the build's|run_kwpack sign-manifest $www/launcher/manifest.json --key other.key|signature refused: key id mismatch: signed with key $other_id, the key is $release_id"
  "a stale .minisig: manifest made again, old signature kept|run_kwpack manifest client --base-url $origin/client --version 1 --out $www/launcher/manifest.json|manifest.json: signature refused: bad signature: it signs other bytes (file manifest.json, version 1, signed "
  "the patch served as the client manifest|cp $www/launcher/patch.json $www/launcher/manifest.json; cp $www/launcher/patch.json.minisig $www/launcher/manifest.json.minisig|manifest.json: signature refused: signed as patch.json, fetched as manifest.json"
  "a patch published again under its old version with new content|printf x >>client2/data/new.ini; make_patch client2 p1 $www/launcher/patch.json; cp client2/data/new.ini $www/patch/data/|patch.json: its content differs from previous-patch.json under the same version p1"
  "a hand-edited add-only patch, not signed again|edit_json $www/launcher/patch.json 'd[\"files\"].append({\"path\": \"data/added.txt\", \"size\": 3})'|patch.json: signature refused: bad signature: it signs other bytes (file patch.json, version p1"
  "a hand-edited add-only patch whose file was not uploaded|edit_json $www/launcher/patch.json 'd[\"files\"].append({\"path\": \"data/added.txt\", \"size\": 3, \"sha256\": \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"})'; run_kwpack sign-manifest $www/launcher/patch.json --key release.key|data/added.txt: $origin/patch/data/added.txt: HTTP 404"
  "the delta folder not uploaded (the nginx example without its location)|rm -r $www/client/delta|data/words.txt: block index $origin/client/delta/"
  "a mirror without one of the files|rm $www/mirror/data/random.bin|data/random.bin: $origin/mirror/data/random.bin: HTTP 404"
  "a client file missing on the server|rm $www/client/data/random.bin|data/random.bin: $origin/client/data/random.bin: HTTP 404"
  "a client file cut short by the upload|truncate -s 1000 $www/client/data/random.bin|data/random.bin: $origin/client/data/random.bin has 1000 bytes, the manifest says 300000"
  "a client file changed in place, same size|head -c 300000 /dev/urandom >$www/client/data/random.bin|data/random.bin: $origin/client/data/random.bin has other bytes than the manifest's SHA-256"
  "an xz copy made from other content of the same size|seq -f 'line %g of the wordz' 1 50000 >wordz; xz -c wordz >$www/client/xz/data/words.txt.xz|data/words.txt: $origin/client/xz/data/words.txt.xz decodes to other bytes than the manifest's SHA-256"
  "an xz copy that is not xz|printf 'not xz' >$www/client/xz/data/words.txt.xz|data/words.txt: $origin/client/xz/data/words.txt.xz: "
  "version.json not uploaded|rm $www/launcher/version.json|$secure/launcher/version.json: HTTP 404 (launchers offer no update)"
  "the launcher build not uploaded|rm $www/launcher/Kestrelwind.exe|$secure/launcher/Kestrelwind.exe: HTTP 404"
  "the launcher build cut short by the upload|truncate -s 20 $www/launcher/Kestrelwind.exe|Kestrelwind.exe has 20 bytes, the record says $launcher_size"
  "another build uploaded under the signed record|printf '\\177ELF another build\\0kestrelwind-launcher-version=0.2.0\\0' >$www/launcher/Kestrelwind.exe; truncate -s $launcher_size $www/launcher/Kestrelwind.exe|version.json: signature refused: bad signature: it signs other bytes (file launcher-build, version 0.2.0"
  "an HTML page uploaded as the build|python3 -c 'print(\"<html>\".ljust($launcher_size - 1))' >$www/launcher/Kestrelwind.exe|Kestrelwind.exe is no Windows or Linux executable"
  "the record's version raised by hand, not signed again|edit_json $www/launcher/version.json 'd[\"version\"] = \"0.2.1\"'|version.json: signature refused: the signature is for version 0.2.0, the record says 0.2.1"
  "the launcher signed with a key that is not the build's|run_kwpack sign launcher-build --key other.key --version 0.2.0 --url $secure/launcher/Kestrelwind.exe --out $www/launcher/version.json|version.json: signature refused: key id mismatch: signed with key $other_id, the key is $release_id"
  "a record whose url is plain http|edit_json $www/launcher/version.json 'd[\"url\"] = \"$origin/launcher/Kestrelwind.exe\"'|$origin/launcher/Kestrelwind.exe is not an https address"
  "a record without a version|edit_json $www/launcher/version.json 'del d[\"version\"]'|version.json: launcher version record: "
  "a patch whose JSON a hand edit broke|sed -i 's/\"files\"/\"files\",/' $www/launcher/patch.json; run_kwpack sign-manifest $www/launcher/patch.json --key release.key 2>/dev/null; rm -f $www/launcher/patch.json.minisig|patch.json: манифест: "
)
for row in "${rows[@]}"; do
  IFS='|' read -r name mistake expected <<<"$row"
  publish_good
  cp -r client2 client2.saved
  eval "$mistake" >/dev/null 2>&1 || true
  rm -rf client2 && mv client2.saved client2
  run_check --pub release.pub --previous previous-patch.json
  [ "$status" -eq 1 ] || fail "$name: exit status $status, expected 1: $(cat check.log)"
  grep -q '^kwpack check: .* problems\?$' check.log && [ "$(tail -n1 check.log | cut -c1-14)" = "kwpack check: " ] ||
    fail "$name: no summary last: $(cat check.log)"
  grep -qF "problem: " check.log && grep '^problem: ' check.log | grep -qF "$expected" ||
    fail "$name: no line with \"$expected\" in: $(cat check.log)"
  log "caught: $name"
done

# ---- TLS dates: a certificate expired, or not valid yet, is a problem like any TLS failure; one --
# that ends within --cert-days (14 unless given) is a warning, and the check still passes.
make_certificate expired 20200101000000Z 20200201000000Z
make_certificate future 20991201000000Z 21000101000000Z
make_certificate soon "$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)" "$(date -u -d '+70 hours' +%Y%m%d%H%M%SZ)"
publish_good
for name in expired future; do
  start_tls_nginx $name "$www"
  status=0
  run_kwpack check --manifest "https://localhost:$TLS_PORT/launcher/manifest.json" --ca "$ca" \
    --pub release.pub 2>check.log || status=$?
  unix_lines check.log
  # OpenSSL's words, or Schannel's chain status as curl names it.
  expected="certificate has expired|NOT_TIME_VALID"
  [ "$name" = future ] && expected="certificate is not yet valid|NOT_TIME_VALID"
  [ "$status" -eq 1 ] && grep '^problem: ' check.log | grep -qE "$expected" ||
    fail "a certificate $name: exit status $status, no problem line with \"$expected\": $(cat check.log)"
  log "caught: a certificate $name"
done
start_tls_nginx soon "$www"
soon="https://localhost:$TLS_PORT"
check_soon() {  # ARGS...
  status=0
  run_kwpack check --manifest "$soon/launcher/manifest.json" --ca "$ca" --pub release.pub "$@" \
    2>check.log || status=$?
  unix_lines check.log
}
check_soon
[ "$status" -eq 0 ] &&
  grep -q "^kwpack check: warning: the certificate of $soon ends [0-9-]* [0-9:]* UTC, in 2 days: renew it" check.log ||
  fail "a certificate that ends in 70 hours: exit status $status, no warning: $(cat check.log)"
log "warned: a certificate that ends in 70 hours"
check_soon --cert-days 2
[ "$status" -eq 0 ] && ! grep -q 'warning' check.log ||
  fail "--cert-days 2 and a certificate that ends in 70 hours: exit status $status: $(cat check.log)"
