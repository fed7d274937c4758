#!/usr/bin/env bash
# kwpack end to end over nginx on a loopback port: a client manifest synced into an empty folder
# gives the same tree; after two files change, a patch makes the sync fetch exactly those two;
# a signed version record checks with the minisign tool and is refused after a byte flip, and so
# do manifest signatures, one of them with its expiry.
# Usage: kwpack_roundtrip.sh PATH/TO/kwpack
set -euo pipefail

kwpack=$(realpath "$1")
for tool in nginx minisign xz sha256sum; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed (scripts/install-deps installs it)" >&2; exit 77; }
done
umask 022
work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers run as nobody when started by root
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$work"

# ---- a client with the awkward cases -----------------------------------------------------------
mkdir -p client/system client/data client/deep/a/b
printf '#!/bin/sh\necho ok\n' >client/system/l2.exe
seq 1 150000 >client/data/numbers.txt                   # compresses well: gets an xz copy
head -c 1500000 /dev/urandom >client/data/random.bin    # does not: plain only
: >client/empty
echo 'Добро пожаловать' >'client/data/Прочти меня #1.txt'  # Cyrillic, a space and a "#"
echo deep >client/deep/a/b/c.txt
ln -s ../system/l2.exe client/data/l2-link              # a link inside: listed as a file
ln -s /etc/hostname client/data/outside                 # a link leaving the folder: skipped

# The files a synced folder must hold: every file of the client, links inside it as files (the
# lock file an update run keeps in the synced folder is not the client's).
tree_hashes() { (cd "$1" && find -L . -type f ! -name outside ! -path ./system/launcher/update.lock -print0 |
  sort -z | xargs -0 sha256sum); }

# ---- help: each subcommand describes every argument of its usage line ---------------------------
for command in check sync manifest patch sign-manifest keygen sign; do
  help=$("$kwpack" "$command" --help) || fail "kwpack $command --help failed"
  usage=$(printf '%s\n' "$help" | sed -n '1s/^usage: kwpack //p')
  [ -n "$usage" ] || fail "kwpack $command --help: no usage line"
  for word in $(printf '%s\n' "$usage" | tr -d '[]' | tr ' ' '\n' | grep -E '^(--|[A-Z_]+$)' | grep -vE '^(URL|V|FILE|NAME|N|DURATION)$'); do
    # A here-string, not a pipe: grep -q ends at its first match, and under pipefail the writer
    # it leaves behind would fail on SIGPIPE.
    grep -qE "^  $word( |$)" <<<"$help" || fail "kwpack $command --help does not describe $word"
  done
done
"$kwpack" --version | grep -qE '^kwpack [0-9]+\.[0-9]+\.[0-9]+$' || fail "kwpack --version"

# ---- refusals: paths the launcher could not use ------------------------------------------------
for bad in 'a:b' 'CON.txt' 'back\slash' 'A.txt a.txt'; do
  rm -rf bad && mkdir bad
  for name in $bad; do : >"bad/$name"; done
  status=0
  "$kwpack" manifest bad --base-url http://127.0.0.1/x --version 1 --out refused/manifest.json 2>/dev/null || status=$?
  [ "$status" -eq 2 ] || fail "client with '$bad': exit status $status, expected 2"
  [ ! -e refused ] || fail "client with '$bad': something was written"
done
status=0
"$kwpack" manifest client --base-url http://127.0.0.1/x --version 1 --out client/manifest.json 2>/dev/null || status=$?
[ "$status" -eq 2 ] && [ ! -e client/manifest.json ] || fail "an output file inside the client folder was accepted"

# ---- nginx ------------------------------------------------------------------------------------
start_nginx() {
  mkdir -p nginx/tmp
  local attempt
  for attempt in $(seq 20); do
    port=$((20000 + RANDOM % 30000))
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi  # taken
    cat >nginx/nginx.conf <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
$( [ "$(id -u)" -eq 0 ] && echo 'user nobody nogroup;' )
events { worker_connections 64; }
http {
  log_format files '\$request_uri \$status';
  access_log $work/nginx/access.log files;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  sendfile on;
  gzip off;
  types { application/json json; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    location /files/xz/ { alias $work/pack/xz/; }
    location /files/ { alias $work/client/; }
    location /pack/ { alias $work/pack/; }
  }
}
CONF
    rm -f nginx/nginx.pid
    nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>>nginx/start.log &
    nginx_pid=$!
    local wait
    for wait in $(seq 50); do
      if [ -s nginx/nginx.pid ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  done
  cat nginx/start.log >&2
  fail "nginx did not start"
}

# ---- manifest -> sync: the same tree ------------------------------------------------------------
start_nginx
base="http://127.0.0.1:$port"
"$kwpack" manifest client --base-url "$base/files/" --version 1 --xz --out pack/manifest.json \
  2>manifest.log || { cat manifest.log >&2; fail "kwpack manifest failed"; }
grep -q 'skipped data/outside' manifest.log || fail "the link leaving the folder was not reported as skipped"
grep -q 'warning: data/l2-link: a link, listed as the file it leads to' manifest.log || fail "the listed link was not warned about"
grep -q '"data/outside"' pack/manifest.json && fail "the link leaving the folder was listed"
[ "$(grep -c '"path"' pack/manifest.json)" -eq 7 ] || fail "expected 7 entries in the manifest"
grep -A3 '"path": "data/numbers.txt"' pack/manifest.json | grep -q '"xz_url"' || fail "numbers.txt has no xz copy"
grep -A3 '"path": "data/random.bin"' pack/manifest.json | grep -q '"xz_' && fail "random.bin has an xz entry"
[ -s pack/xz/data/numbers.txt.xz ] && [ ! -e pack/xz/data/random.bin.xz ] || fail "wrong set of xz copies"
xz -t pack/xz/data/numbers.txt.xz && xz -dc pack/xz/data/numbers.txt.xz | cmp -s - client/data/numbers.txt \
  || fail "the xz copy does not decode to the file"


"$kwpack" sync --manifest "$base/pack/manifest.json" dest 2>sync.log || { cat sync.log >&2; fail "first sync failed"; }
diff <(tree_hashes client) <(tree_hashes dest) || fail "the synced tree differs from the client"

# ---- two files change -> the patch lists them -> a sync fetches exactly them -------------------------
seq 1 160000 >client/data/numbers.txt
head -c 700000 /dev/urandom >client/data/random.bin
"$kwpack" patch pack/manifest.json client --base-url "$base/files" --version 2 --xz --out pack/patch.json \
  2>patch.log || { cat patch.log >&2; fail "kwpack patch failed"; }
[ "$(grep -c '"path"' pack/patch.json)" -eq 2 ] || { cat pack/patch.json >&2; fail "expected 2 entries in the patch"; }

: >nginx/access.log
"$kwpack" sync --manifest "$base/pack/manifest.json" --patch "$base/pack/patch.json" dest 2>sync.log \
  || { cat sync.log >&2; fail "second sync failed"; }
diff <(tree_hashes client) <(tree_hashes dest) || fail "the patched tree differs from the client"
fetched=$(grep '^/files/' nginx/access.log | sort -u)
expected=$(printf '%s\n' '/files/data/random.bin 200' '/files/xz/data/numbers.txt.xz 200')
[ "$fetched" = "$expected" ] || fail "the patched sync fetched:
$fetched
expected:
$expected"

# ---- digests: kwpack's are sha256sum's; a byte changed on disk is found by --verify only ---------
digest=$(grep -A6 '"path": "data/numbers.txt"' pack/patch.json | sed -n 's/^ *"sha256": "\([0-9a-f]*\)",*$/\1/p')
[ "$digest" = "$(sha256sum <client/data/numbers.txt | cut -c1-64)" ] || fail "the patch's sha256 of numbers.txt is not sha256sum's"
grep -q '"hash": "sha256"' pack/manifest.json || fail "the manifest does not declare its digests"
byte=$(od -An -tu1 -j1000 -N1 dest/data/random.bin | tr -d ' ')
printf "\\$(printf %03o $((byte ^ 1)))" | dd of=dest/data/random.bin bs=1 seek=1000 conv=notrunc status=none
"$kwpack" sync --manifest "$base/pack/manifest.json" --patch "$base/pack/patch.json" dest 2>sync.log \
  || { cat sync.log >&2; fail "sync after the damage failed"; }
diff -q <(tree_hashes client) <(tree_hashes dest) >/dev/null && fail "a plain sync read file contents"
: >nginx/access.log
"$kwpack" sync --verify --manifest "$base/pack/manifest.json" --patch "$base/pack/patch.json" dest 2>sync.log \
  || { cat sync.log >&2; fail "sync --verify failed"; }
diff <(tree_hashes client) <(tree_hashes dest) || fail "sync --verify did not repair the tree"
fetched=$(grep '^/files/' nginx/access.log | sort -u)
[ "$fetched" = '/files/data/random.bin 200' ] || fail "sync --verify fetched:
$fetched"
"$kwpack" manifest client --base-url "$base/files/" --version 1 --no-hash --out pack/plain.json 2>/dev/null \
  || fail "kwpack manifest --no-hash failed"
grep -q 'sha256' pack/plain.json && fail "--no-hash wrote digests"

# ---- signatures ---------------------------------------------------------------------------------
mkdir keys
"$kwpack" keygen --out keys/release >/dev/null 2>&1 || fail "kwpack keygen failed"
[ "$(stat -c %a keys/release.key)" = 600 ] || fail "the secret key is not private to its owner"
# A Linux build's bytes: the version marker it carries decides the version signed.
{ printf '\177ELF'; head -c 300000 /dev/urandom; printf 'kestrelwind-launcher-version=0.2.0\0'; } >Kestrelwind.exe
"$kwpack" sign Kestrelwind.exe --key keys/release.key --version 0.3.0 --url https://play.example.org/Kestrelwind.exe \
  --out refused.json 2>/dev/null && fail "kwpack sign signed a version the executable does not carry"
"$kwpack" sign Kestrelwind.exe --key keys/release.key --version 0.2.0 --url https://play.example.org/Kestrelwind.exe \
  --out version.json 2>/dev/null || fail "kwpack sign failed"
# The record's "signature" is a JSON string: the signature file with \n and \t escaped.
signature_file() { printf '%b' "$(sed -n 's/^  "signature": "\(.*\)"$/\1/p' "$1")"; }
signature_file version.json >Kestrelwind.exe.minisig
minisign -V -q -p keys/release.pub -m Kestrelwind.exe || fail "minisign refuses kwpack's signature"
cp Kestrelwind.exe flipped.exe
printf '\x55' | dd of=flipped.exe bs=1 seek=150000 conv=notrunc status=none
cp Kestrelwind.exe.minisig flipped.exe.minisig
minisign -V -q -p keys/release.pub -m flipped.exe 2>/dev/null && fail "minisign accepts a flipped executable"

# Either tool's keys work with the other tool.
echo data >other.txt
minisign -S -s keys/release.key -m other.txt </dev/null >/dev/null || fail "minisign cannot sign with kwpack's key"
minisign -V -q -p keys/release.pub -m other.txt || fail "minisign's signature with kwpack's key does not verify"
minisign -G -W -p keys/minisign.pub -s keys/minisign.key >/dev/null
"$kwpack" sign Kestrelwind.exe --key keys/minisign.key --version 0.2.0 --url https://play.example.org/Kestrelwind.exe \
  --out version2.json 2>/dev/null || fail "kwpack cannot sign with minisign's key"
signature_file version2.json >Kestrelwind.exe.minisig
minisign -V -q -p keys/minisign.pub -m Kestrelwind.exe || fail "kwpack's signature with minisign's key does not verify"

# Manifest signatures: written beside the output, or for a document made elsewhere.
"$kwpack" manifest client --base-url "$base/files/" --version 3 --key keys/release.key --out pack/signed.json \
  2>/dev/null || fail "kwpack manifest --key failed"
minisign -V -p keys/release.pub -m pack/signed.json >verify.log || fail "minisign refuses the manifest's signature"
grep -q "file:signed.json	version:3" verify.log || fail "the manifest signature names no file and version"
"$kwpack" manifest client --base-url "$base/files/" --version 3 --key keys/release.key --expires-in 30d \
  --out pack/expiring.json 2>/dev/null || fail "kwpack manifest --expires-in failed"
minisign -V -p keys/release.pub -m pack/expiring.json >verify.log || fail "minisign refuses an expiring signature"
signed_at=$(sed -n 's/.*timestamp:\([0-9]*\).*/\1/p' verify.log)
grep -q "	expires:$((signed_at + 30 * 86400))\$" verify.log || fail "the signature does not expire 30 days after it was made"
"$kwpack" manifest client --base-url "$base/files/" --version 3 --key keys/release.key --no-hash \
  --out pack/unhashed.json 2>/dev/null && fail "kwpack signs a manifest without digests"
cp pack/patch.json elsewhere.json
"$kwpack" sign-manifest elsewhere.json --key keys/release.key 2>/dev/null || fail "kwpack sign-manifest failed"
minisign -V -q -p keys/release.pub -m elsewhere.json || fail "minisign refuses sign-manifest's signature"

echo "kwpack round trip: ok"
