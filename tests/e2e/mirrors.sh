#!/usr/bin/env bash
# Mirrors end to end over nginx on loopback ports: kwpack writes a manifest naming mirrors, and
# kwpack sync - the launcher's update run - spreads the files over the good servers (their
# request logs show it), goes past a dead, a busy and a lying mirror with no failed file and no
# attempt spent (every error log line is an attempt 1/6 naming that mirror, and the file's next
# request follows at once, with no retry wait), logs and counts a file that no server has, and
# without mirrors asks the base server alone, as always. Then the launcher itself, started with
# --check under a private Xvfb, does the same three runs on a client that every good server has
# whole, and each ends in a success: the settings rewritten with the version (done only by a run
# with no failed file), byte-identical files, exit 0 by the close control.
#   mirrors.sh linux BUILD_DIR | mirrors.sh wine BUILD_DIR
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 linux|wine BUILD_DIR" >&2; exit 2; }
target=$1
build=$(cd "$2" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools nginx curl python3
# Before the Wine prefix: the prefix's first start brings up its desktop, which needs the display.
start_xvfb

target_kwpack "$target" "$build"
case $target in
  linux)
    launcher=$build/kestrelwind
    launch=(./kestrelwind --check) ;;
  wine)
    [ -f "$build/Kestrelwind.exe" ] || fail "$build/Kestrelwind.exe missing: build the windows preset first"
    launcher=$build/Kestrelwind.exe
    launch=("$WINE" Kestrelwind.exe --check)
    LAUNCH_ENV=("${WINE_ENV[@]}") ;;
esac
cd "$E2E_DIR"
mkdir -p src www/client liar/client dest out

# Twelve files of 40-200 KB; the liar serves each with one byte changed.
python3 - <<'EOF'
import os, random
random.seed(25)
for i in range(12):
    data = random.randbytes(random.randint(40_000, 200_000))
    for root, body in (("src", data), ("liar/client", data[:100] + bytes([data[100] ^ 1]) + data[101:])):
        os.makedirs(f"{root}/data", exist_ok=True)
        open(f"{root}/data/f{i:02d}.bin", "wb").write(body)
EOF
cp -r src/. www/client/
# The launcher's client: every file but data/f00.bin, so that a run can update them all.
cp -r src whole && rm whole/data/f00.bin

# One nginx, one server block a port: the base (which also serves the manifests), a good
# mirror, a busy one (503 for every file) and the liar, each with a request log of its own; the
# dead mirror is a port nobody listens on. Both good servers lack data/f00.bin, and send at 1 MB/s
# a connection, so that the workers' transfers overlap as over the internet: a file then goes to
# a server with fewer transfers in flight, and the mirrors get their turn.
nginx_dir=$E2E_DIR/nginx
free_ports() {  # N free loopback ports, as the system hands them out
  python3 -c "
import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held: s.bind(('127.0.0.1', 0))
print(' '.join(str(s.getsockname()[1]) for s in held))" "$1"
}
block() {  # NAME PORT ROOT [DIRECTIVES]
  printf '  server {\n    listen 127.0.0.1:%s;\n    root %s;\n    access_log %s/%s.log kw;\n    %s\n  }\n' \
    "$2" "$3" "$nginx_dir" "$1" "${4:-}"
}
started=
for ((attempt = 0; attempt < 10; attempt++)); do
  read -r base_port good_port busy_port liar_port dead_port <<<"$(free_ports 5)"
  nginx_conf "$nginx_dir" \
    "  log_format kw '\$uri\t\$status\t\$msec\t\$request_time';" \
    "$(block base "$base_port" "$E2E_DIR/www" "limit_rate 1m; location = /client/data/f00.bin { return 404; }")" \
    "$(block good "$good_port" "$E2E_DIR/www" "limit_rate 1m; location = /client/data/f00.bin { return 404; }")" \
    "$(block busy "$busy_port" "$E2E_DIR/www" "location /client/ { return 503; }")" \
    "$(block liar "$liar_port" "$E2E_DIR/liar")"
  if run_nginx "$nginx_dir" "http://127.0.0.1:$liar_port/"; then
    started=1
    break
  fi
  # A port was taken in between: others are tried.
done
[ -n "$started" ] || fail "nginx did not start (see $nginx_dir/error.log)"
server() { echo "http://127.0.0.1:$1/client"; }
base=$(server "$base_port")

# publish CLIENT NAME [--mirror URL]...: the manifest www/NAME.json of CLIENT, with those mirrors.
publish() {
  local client=$1 name=$2
  shift 2
  "${kwpack[@]}" manifest "$client" --base-url "$base" --version 1 "$@" --out "out/$name.json" \
    2>manifest.log || { cat manifest.log >&2; fail "kwpack manifest $name failed"; }
  cp "out/$name.json" www/
}
# sync NAME: kwpack sync of www/NAME.json into an empty dest; its exit status in $status.
sync_dest() {
  rm -rf dest && mkdir dest
  for log in base good busy liar; do : >"$nginx_dir/$log.log"; done
  status=0
  "${kwpack[@]}" sync --manifest "http://127.0.0.1:$base_port/$1.json" dest 2>sync.log || status=$?
}
requests() { grep -c $'^/client/' "$nginx_dir/$1.log" || true; }
# check_no_wait CASE: every file but data/f00.bin (which may end its run on any server) that the
# busy mirror or the liar failed was asked again at once (its next request began within 0.3 s of
# that answer's end), where a retry waits 0.4 s first. The log holds each request's end and length.
check_no_wait() {
  local late
  late=$(awk -F'\t' '
    FNR == 1 { server = FILENAME; sub(/.*\//, "", server); sub(/\.log$/, "", server) }
    $1 ~ /^\/client\// { n++; uri[n] = $1; who[n] = server; end[n] = $3; start[n] = $3 - $4 }
    END {
      for (i = 1; i <= n; i++) {
        if (who[i] != "busy" && who[i] != "liar" || uri[i] == "/client/data/f00.bin") continue
        again = -1
        for (j = 1; j <= n; j++)
          if (j != i && uri[j] == uri[i] && start[j] > end[i] - 0.05 && (again < 0 || start[j] < again))
            again = start[j]
        if (again < 0) printf "%s failed on %s, never asked again\n", uri[i], who[i]
        else if (again - end[i] > 0.3) printf "%s failed on %s, asked again %.3f s later\n", uri[i], who[i], again - end[i]
      }
    }' "$nginx_dir"/{base,good,busy,liar}.log)
  [ -z "$late" ] || fail "$1: a retry wait:
$late"
}
error_log=dest/system/launcher/launcher-errors.log
messages() { [ ! -f "$error_log" ] || sed 's/^\[[^]]*\] //' "$error_log"; }
# Every file but data/f00.bin, which neither good server has, is in dest as published.
check_files() {
  local i leftovers
  for i in $(seq -w 1 11); do
    cmp -s "src/data/f$i.bin" "dest/data/f$i.bin" || fail "$1: data/f$i.bin differs or is missing"
  done
  [ ! -e dest/data/f00.bin ] || fail "$1: data/f00.bin was written"
  leftovers=$(find dest -name '*.kwpart' -o -name '*.kwrec')
  [ -z "$leftovers" ] || fail "$1: part files left: $leftovers"
}
# The lines for data/f00.bin: one 404 a server, each on attempt 1, then given up.
check_missing_file() {  # CASE SERVER...
  local case=$1 expected="" server
  shift
  for server in "$@"; do expected+="data/f00.bin: HTTP 404 (попытка 1/6, $server)"$'\n'; done
  [ "$(messages | grep '^data/f00.bin: ' | sort)" = "$(printf '%s' "$expected" | sort)" ] ||
    fail "$case: the lines for data/f00.bin are:
$(messages | grep '^data/f00.bin: ')"
  grep -q '^updated 11, failed 1 ' sync.log || fail "$case: not counted as one failed file:
$(cat sync.log)"
  [ "$status" -eq 1 ] || fail "$case: exit status $status"
}

# ---- a good mirror beside the base: the files spread over both ----------------------------------
publish src spread --mirror "$(server "$good_port")"
sync_dest spread
check_files spread
check_missing_file spread "$base" "$(server "$good_port")"
[ "$(requests base)" -ge 2 ] && [ "$(requests good)" -ge 2 ] ||
  fail "the files did not spread: $(requests base) requests to the base, $(requests good) to the mirror"
grep -q "^server $base: " sync.log && grep -q "^server $(server "$good_port"): " sync.log ||
  fail "sync named no servers:
$(cat sync.log)"
log "spread: $(requests base) file requests to the base, $(requests good) to the mirror"

# ---- a dead, a busy and a lying mirror beside the base ------------------------------------------
dead=$(server "$dead_port") busy=$(server "$busy_port") liar=$(server "$liar_port")
publish src faulty --mirror "$dead" --mirror "$busy" --mirror "$liar"
sync_dest faulty
check_files faulty
# Each bad mirror failed some job's first attempt, which then went on: no attempt was spent.
other=$(messages | grep -v '^data/f00.bin: ' || true)
[ -z "$(printf '%s\n' "$other" | grep -v '(попытка 1/6, ' || true)" ] ||
  fail "faulty: an attempt was spent:
$other"
for mirror in "$dead" "$busy" "$liar"; do
  printf '%s\n' "$other" | grep -qF ", $mirror)" || fail "faulty: no line names $mirror:
$other"
done
check_no_wait faulty
grep -q "^server $liar: .*not used again" sync.log || fail "faulty: the liar was not named:
$(cat sync.log)"
# data/f00.bin went to every server that was not banned or resting, and to the base at least.
messages | grep -qF "data/f00.bin: HTTP 404 (попытка 1/6, $base)" ||
  fail "faulty: data/f00.bin did not end on the base"
log "faulty: $(printf '%s\n' "$other" | wc -l) first attempts moved on"

# ---- no mirrors: the base alone, as always ------------------------------------------------------
publish src plain
grep -q '"mirrors"' www/plain.json && fail "a manifest without --mirror names mirrors"
sync_dest plain
check_files plain
[ "$(messages)" = "data/f00.bin: HTTP 404 (попытка 1/6)" ] || fail "plain: the error log is:
$(messages)"
[ "$(requests good)$(requests busy)$(requests liar)" = 000 ] || fail "plain: a mirror was asked"
grep -q '^server ' sync.log && fail "plain: sync named servers"

# ---- the launcher: the same servers, through --check --------------------------------------------
settings=dest/system/launcher/launcher.json
# Only a run that updated every file saves the settings (with the version it brought): the
# scrambled form then replaces the plain one written here.
version_recorded() { [ "$(head -c 6 "$settings" 2>/dev/null)" = KWCFG1 ]; }
# check_launcher NAME: the launcher with --check in an empty dest whose settings name www/NAME.json,
# until its run has ended in a success, then closed; the files as published.
check_launcher() {
  rm -rf dest && mkdir dest
  for log in base good busy liar; do : >"$nginx_dir/$log.log"; done
  write_closed_settings dest
  sed -i "s|\"manifest_url\": \"[^\"]*\"|\"manifest_url\": \"http://127.0.0.1:$base_port/$1.json\"|" "$settings"
  cp "$launcher" dest/
  start_launcher dest "${launch[@]}"
  wait_for_window Kestrelwind 60
  wait_until 60 "launcher $1: a run with every file updated (the version saved)" version_recorded
  close_window
  wait_for_exit 30
  [ "$LAUNCHER_STATUS" -eq 0 ] || fail "launcher $1: exit status $LAUNCHER_STATUS after the close control"
  check_files "launcher $1"
}

publish whole launcher-spread --mirror "$(server "$good_port")"
check_launcher launcher-spread
[ -z "$(messages)" ] || fail "launcher spread: the error log is:
$(messages)"
[ "$(requests base)" -ge 2 ] && [ "$(requests good)" -ge 2 ] ||
  fail "launcher: the files did not spread: $(requests base) requests to the base, $(requests good) to the mirror"
log "launcher spread: $(requests base) file requests to the base, $(requests good) to the mirror"

publish whole launcher-faulty --mirror "$dead" --mirror "$busy" --mirror "$liar"
check_launcher launcher-faulty
# Only first attempts, each on a bad mirror: every file then went on to another server at once.
[ -z "$(messages | grep -vF -e "(попытка 1/6, $dead)" -e "(попытка 1/6, $busy)" -e "(попытка 1/6, $liar)" || true)" ] ||
  fail "launcher faulty: an attempt was spent or the base failed:
$(messages)"
check_no_wait "launcher faulty"
for mirror in "$dead" "$busy" "$liar"; do
  messages | grep -qF ", $mirror)" || fail "launcher faulty: no line names $mirror:
$(messages)"
done
log "launcher faulty: $(messages | wc -l) first attempts moved on"

publish whole launcher-plain
check_launcher launcher-plain
[ -z "$(messages)" ] || fail "launcher plain: the error log is:
$(messages)"
[ "$(grep -c $'^/client/[^\t]*\t200\t' "$nginx_dir/base.log" || true)" = 11 ] && [ "$(requests base)" = 11 ] ||
  fail "launcher plain: the base was not asked once a file:
$(cat "$nginx_dir/base.log")"
[ "$(requests good)$(requests busy)$(requests liar)" = 000 ] || fail "launcher plain: a mirror was asked"
log "ok"
