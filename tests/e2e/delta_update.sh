#!/usr/bin/env bash
# Delta updates end to end over nginx on a loopback port (which answers several ranges as
# multipart/byteranges): kwpack writes block indexes beside its manifests, and kwpack sync -
# the launcher's update run - builds a changed large file from the one it has, fetching only
# the changed blocks and the index. A missing, damaged or oversized index ends in a correct
# whole-file download with one error log line; a delta job cut off by SIGKILL resumes from its
# part file; the repair check fetches only damaged blocks.
#   delta_update.sh linux BUILD_DIR | delta_update.sh wine BUILD_DIR
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 linux|wine BUILD_DIR" >&2; exit 2; }
target=$1
build=$(cd "$2" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools python3 sha256sum

target_kwpack "$target" "$build"
cd "$E2E_DIR"
mkdir -p src/data www/client dest
# The same files, slowly: a transfer that can be cut off in its middle.
NGINX_LOCATIONS="location /slow/ { alias $E2E_DIR/www/client/; limit_rate 32k; }"
start_nginx "$E2E_DIR/www"
base="http://127.0.0.1:$NGINX_PORT"

# A 4 MiB archive of 16 KiB records, and a small file beside it.
python3 - <<'EOF'
import random
random.seed(24)
open("src/data/big.pak", "wb").write(random.randbytes(4 << 20))
open("src/readme.txt", "w").write("readme\n")
EOF
publish() {  # the operator's order: files, then delta/, then the documents
  cp -r src/. www/client/
  cp -r out/delta www/client/
  cp out/*.json www/
}
sync_dest() {
  "${kwpack[@]}" sync --manifest "$base/manifest.json" ${patch:+--patch "$base/patch.json"} "$@" dest \
    2>"$E2E_DIR/sync.log" || { cat "$E2E_DIR/sync.log" >&2; fail "kwpack sync failed"; }
}
same_as_src() { cmp -s src/data/big.pak dest/data/big.pak || fail "$1: dest/data/big.pak differs"; }
# The requests for a path since the log was last emptied: "status bytes range" lines.
requests() { awk -F'\t' -v path="$1" '$2 == path { print $3, $4, $5 }' "$NGINX_LOG"; }
bytes_of() { requests "$1" | awk '{ sum += $2 } END { print sum + 0 }'; }

"${kwpack[@]}" manifest src --base-url "$base/client" --version 1 --out out/manifest.json 2>manifest.log ||
  { cat manifest.log >&2; fail "kwpack manifest failed"; }
grep -q '"delta"' out/manifest.json || fail "the manifest names no block index"
[ "$(ls out/delta | wc -l)" -eq 1 ] || fail "expected one block index, for big.pak only"
patch=
publish
sync_dest
same_as_src "first sync"

# ---- the release: three records rewritten, 64 KiB inserted at 1 MiB -----------------------------
cp dest/data/big.pak v1.pak
python3 - <<'EOF'
import random
random.seed(25)
data = bytearray(open("src/data/big.pak", "rb").read())
for record in (3, 100, 200):
    data[record * 16384:(record + 1) * 16384] = random.randbytes(16384)
data[1 << 20:1 << 20] = random.randbytes(65536)
open("src/data/big.pak", "wb").write(data)
EOF
"${kwpack[@]}" patch out/manifest.json src --base-url "$base/client" --version 2 --out out/patch.json \
  2>patch.log || { cat patch.log >&2; fail "kwpack patch failed"; }
patch=1
publish
index=$(python3 -c 'import json; print(json.load(open("out/patch.json"))["files"][0]["delta"]["url"])')
index_path=${index#"$base"}
index_file=www${index_path}

: >"$NGINX_LOG"
sync_dest
same_as_src "delta sync"
[ -z "$(requests /client/data/big.pak | grep -v '^206 ')" ] || fail "big.pak was not fetched by ranges only:
$(requests /client/data/big.pak)"
[ "$(requests "$index_path" | cut -d' ' -f1)" = 200 ] || fail "the index was not fetched once"
fetched=$(bytes_of /client/data/big.pak)
# The changed blocks: three records (each in two 8 KiB blocks) and the 64 KiB with the blocks
# it cuts, plus the part heads of the multipart answer.
[ "$fetched" -gt $((3 * 16384 + 65536)) ] && [ "$fetched" -lt $((3 * 16384 + 65536 + 4 * 8192 + 4096)) ] ||
  fail "big.pak cost $fetched bytes"
log "delta sync: $fetched bytes of big.pak and $(bytes_of "$index_path") of its index"

# ---- cut off by SIGKILL: the next run goes on from the part file ----------------------------------
cp v1.pak dest/data/big.pak
python3 - "$base" <<'EOF'
import json, sys
doc = json.load(open("www/patch.json"))
doc["base_url"] = sys.argv[1] + "/slow"
json.dump(doc, open("www/slowpatch.json", "w"))
EOF
: >"$NGINX_LOG"
# A session of its own, so that the kill reaches Wine's process behind the wrappers too.
setsid "${kwpack[@]}" sync --manifest "$base/manifest.json" --patch "$base/slowpatch.json" dest \
  >/dev/null 2>&1 &
sync_pid=$!
E2E_PIDS+=("$sync_pid")
part=dest/data/big.pak.kwpart
for ((t = 0; t < 200; t++)); do
  [ "$(stat -c %s "$part" 2>/dev/null || echo 0)" -ge $((1 << 20)) ] && break
  sleep 0.05
done
kill -KILL -- "-$sync_pid" 2>/dev/null || true
wait "$sync_pid" 2>/dev/null || true
forget_pid "$sync_pid"
cut_at=$(stat -c %s "$part")
[ "$cut_at" -ge $((1 << 20)) ] && [ "$cut_at" -lt "$(stat -c %s src/data/big.pak)" ] ||
  fail "the part file was not cut off in the middle: $cut_at bytes"
# nginx logs a request once it has seen its connection close, which may be after the kill: the
# cut-off run's one request of big.pak (all its ranges) must be in the log before it is emptied,
# or it passes for the next run's.
killed_logged() { [ -n "$(requests /slow/data/big.pak)" ]; }
wait_until 10 "the cut-off request in nginx's log" killed_logged
: >"$NGINX_LOG"
"${kwpack[@]}" sync --manifest "$base/manifest.json" --patch "$base/slowpatch.json" dest \
  2>"$E2E_DIR/sync.log" || { cat "$E2E_DIR/sync.log" >&2; fail "the sync after the cut failed"; }
same_as_src "resumed delta sync"
first=$(requests /slow/data/big.pak | head -1 | awk '{ print $3 }')
[ "${first%%-*}" = "bytes=$cut_at" ] || fail "the resumed job asked for $first, not from $cut_at:
$(requests /slow/data/big.pak)"
log "cut off at $cut_at bytes, the next run asked for $first"

# ---- faults of the index: a whole-file download, one error log line ----------------------------
cp "$index_file" index.good
for fault in missing damaged oversized; do
  cp v1.pak dest/data/big.pak
  cp index.good "$index_file"
  case $fault in
    missing) rm "$index_file" ;;
    damaged) printf 'X' | dd of="$index_file" bs=1 seek=100 conv=notrunc status=none ;;
    oversized) printf 'more' >>"$index_file" ;;
  esac
  : >"$NGINX_LOG"
  sync_dest
  same_as_src "$fault index"
  [ "$(requests /client/data/big.pak | cut -d' ' -f1)" = 200 ] || fail "$fault index: big.pak was not fetched whole:
$(requests /client/data/big.pak)"
  [ "$(grep -c 'delta: ' "$E2E_DIR/sync.log")" -eq 1 ] || fail "$fault index: not one delta line:
$(cat "$E2E_DIR/sync.log")"
done
cp index.good "$index_file"

# ---- the repair check fetches only the damaged blocks --------------------------------------------
printf 'damage' | dd of=dest/data/big.pak bs=1 seek=2000000 conv=notrunc status=none
: >"$NGINX_LOG"
sync_dest --verify
same_as_src "repair"
[ "$(requests /client/data/big.pak)" = "206 8192 bytes=1998848-2007039" ] || fail "the repair fetched:
$(requests /client/data/big.pak)"
log "ok"
