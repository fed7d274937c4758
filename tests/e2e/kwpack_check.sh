#!/usr/bin/env bash
# kwpack check against nginx on a loopback port: a signed client with xz copies, block indexes
# and a mirror, and a signed patch, pass it; then each mistake an operator makes while
# publishing, one row at a time on a fresh copy of the good site, must give its own problem line
# and exit status 1; last, a certificate expired or not yet valid on an https server.
#   kwpack_check.sh PATH/TO/kwpack
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 PATH/TO/kwpack" >&2; exit 2; }
kwpack=$(realpath "$1")
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools xz python3 minisign
cd "$E2E_DIR"

# ---- the operator's good release ----------------------------------------------------------------
"$kwpack" keygen --out release >/dev/null 2>&1 || fail "kwpack keygen"
"$kwpack" keygen --out other >/dev/null 2>&1 || fail "kwpack keygen (other)"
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
pack() { "$kwpack" "$@" 2>>"$E2E_DIR/pack.log" || fail "kwpack $1 failed: $(tail -3 "$E2E_DIR/pack.log")"; }
pack manifest client --base-url "$origin/client" --version 1 --xz --key release.key \
  --out "$good/launcher/manifest.json"
mv "$good/launcher/xz" "$good/client/xz"
mv "$good/launcher/delta" "$good/client/delta"
cp -r client/. "$good/client/"
# The patch against the online manifest, its files under /patch.
make_patch() {  # CLIENT_DIR VERSION OUT
  "$kwpack" patch "$good/launcher/manifest.json" "$1" --base-url "$origin/patch" --version "$2" \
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

run_check() {  # ARGS...: the check's stderr in check.log, its exit status in $status
  status=0
  "$kwpack" check --manifest "$origin/launcher/manifest.json" --patch "$origin/launcher/patch.json" \
    "$@" 2>check.log || status=$?
}

# ---- the good release passes --------------------------------------------------------------------
publish_good
run_check --pub release.pub --previous previous-patch.json
[ "$status" -eq 0 ] || fail "the good release: exit status $status: $(cat check.log)"
grep -q '^kwpack check: 5 of 5 files checked, [0-9]* bytes read: no problems$' check.log ||
  fail "the good release's summary: $(cat check.log)"
grep -q "^kwpack check: signatures checked with key [0-9A-F]\{16\} of release.pub$" check.log ||
  fail "the check does not say which key it used: $(cat check.log)"
run_check --pub release.pub --sample 2
[ "$status" -eq 0 ] && grep -q '^kwpack check: 2 of 5 files checked' check.log ||
  fail "--sample 2: $(cat check.log)"
# Without --pub a kwpack built without signed manifests says that it checked no signature.
run_check
[ "$status" -eq 0 ] || fail "without --pub: exit status $status: $(cat check.log)"
grep -q '^kwpack check: signed manifests off, update key none, site https://' check.log &&
  grep -q '^kwpack check: signatures not checked' check.log ||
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
  "manifest signed with a key that is not the build's|$kwpack sign-manifest $www/launcher/manifest.json --key other.key|signature refused: key id mismatch: signed with key $other_id, the key is $release_id"
  "a stale .minisig: manifest made again, old signature kept|$kwpack manifest client --base-url $origin/client --version 1 --out $www/launcher/manifest.json|manifest.json: signature refused: bad signature: it signs other bytes (file manifest.json, version 1, signed "
  "the patch served as the client manifest|cp $www/launcher/patch.json $www/launcher/manifest.json; cp $www/launcher/patch.json.minisig $www/launcher/manifest.json.minisig|manifest.json: signature refused: signed as patch.json, fetched as manifest.json"
  "a patch published again under its old version with new content|printf x >>client2/data/new.ini; make_patch client2 p1 $www/launcher/patch.json; cp client2/data/new.ini $www/patch/data/|patch.json: its content differs from previous-patch.json under the same version p1"
  "a hand-edited add-only patch, not signed again|edit_json $www/launcher/patch.json 'd[\"files\"].append({\"path\": \"data/added.txt\", \"size\": 3})'|patch.json: signature refused: bad signature: it signs other bytes (file patch.json, version p1"
  "a hand-edited add-only patch whose file was not uploaded|edit_json $www/launcher/patch.json 'd[\"files\"].append({\"path\": \"data/added.txt\", \"size\": 3, \"sha256\": \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"})'; $kwpack sign-manifest $www/launcher/patch.json --key release.key|data/added.txt: $origin/patch/data/added.txt: HTTP 404"
  "the delta folder not uploaded (the nginx example without its location)|rm -r $www/client/delta|data/words.txt: block index $origin/client/delta/"
  "a mirror without one of the files|rm $www/mirror/data/random.bin|data/random.bin: $origin/mirror/data/random.bin: HTTP 404"
  "a client file missing on the server|rm $www/client/data/random.bin|data/random.bin: $origin/client/data/random.bin: HTTP 404"
  "a client file cut short by the upload|truncate -s 1000 $www/client/data/random.bin|data/random.bin: $origin/client/data/random.bin has 1000 bytes, the manifest says 300000"
  "a client file changed in place, same size|head -c 300000 /dev/urandom >$www/client/data/random.bin|data/random.bin: $origin/client/data/random.bin has other bytes than the manifest's SHA-256"
  "an xz copy made from other content of the same size|seq -f 'line %g of the wordz' 1 50000 >wordz; xz -c wordz >$www/client/xz/data/words.txt.xz|data/words.txt: $origin/client/xz/data/words.txt.xz decodes to other bytes than the manifest's SHA-256"
  "an xz copy that is not xz|printf 'not xz' >$www/client/xz/data/words.txt.xz|data/words.txt: $origin/client/xz/data/words.txt.xz: "
  "a patch whose JSON a hand edit broke|sed -i 's/\"files\"/\"files\",/' $www/launcher/patch.json; $kwpack sign-manifest $www/launcher/patch.json --key release.key 2>/dev/null; rm -f $www/launcher/patch.json.minisig|patch.json: манифест: "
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

# ---- TLS dates: a certificate expired, or not valid yet, is a problem like any TLS failure -------
# Certificates with chosen dates, made by openssl's own CA command (req has no start date).
make_certificate() {  # NAME START END (YYYYMMDDhhmmssZ)
  local dir="$E2E_DIR/ca-$1"
  mkdir -p "$dir" && : >"$dir/index.txt" && echo 01 >"$dir/serial"
  cat >"$dir/ca.cnf" <<CNF
[ ca ]
default_ca = test
[ test ]
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir
default_md = sha256
policy = any
copy_extensions = copy
[ any ]
commonName = supplied
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = 127.0.0.1
CNF
  openssl req -new -newkey rsa:2048 -nodes -keyout "$E2E_DIR/$1.key" -out "$dir/csr" -config "$dir/ca.cnf" \
    -addext subjectAltName=IP:127.0.0.1 2>/dev/null &&
    openssl ca -batch -config "$dir/ca.cnf" -selfsign -keyfile "$E2E_DIR/$1.key" -in "$dir/csr" \
      -out "$E2E_DIR/$1.crt" -startdate "$2" -enddate "$3" -notext >/dev/null 2>&1 ||
    fail "openssl could not make the $1 certificate"
}
require_tools openssl
make_certificate expired 20200101000000Z 20200201000000Z
make_certificate future 20991201000000Z 21000101000000Z
publish_good
for name in expired future; do
  dir="$E2E_DIR/tls-$name" tls_port=
  mkdir -p "$dir/tmp"
  for ((attempt = 0; attempt < 20; attempt++)); do
    tls_port=$((20000 + RANDOM % 40000))
    cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 16; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $E2E_DIR/$name.crt;
    ssl_certificate_key $E2E_DIR/$name.key;
    root $www;
  }
}
CONF
    nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
    pid=$!
    up() { curl -sk -o /dev/null --max-time 1 "https://127.0.0.1:$tls_port/"; }
    for ((t = 0; t < 50; t++)); do alive "$pid" && ! up || break; sleep 0.1; done
    if alive "$pid" && up; then E2E_PIDS+=("$pid"); break; fi  # else the port was taken
    stop_pid "$pid"
  done
  status=0
  "$kwpack" check --manifest "https://127.0.0.1:$tls_port/launcher/manifest.json" --ca "$E2E_DIR/$name.crt" \
    --pub release.pub 2>check.log || status=$?
  expected="certificate has expired"
  [ "$name" = future ] && expected="certificate is not yet valid"
  [ "$status" -eq 1 ] && grep '^problem: ' check.log | grep -qF "$expected" ||
    fail "a certificate $name: exit status $status, no problem line with \"$expected\": $(cat check.log)"
  log "caught: a certificate $name"
done
