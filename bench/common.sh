# Sourced by bench/run and bench/run-wan: the build, the generated client, and one timed run.
# The caller sets here, repo, build, work, limit, logs, out and results first.

# bench_build: kwpack, verify_bench and flush_bench in $build (configured first when it is missing).
bench_build() {
  if [ ! -f "$build/CMakeCache.txt" ]; then
    if [ "$build" = "$repo/build/linux" ]; then
      (cd "$repo" && cmake --preset linux >/dev/null && cmake --build --preset linux -j4)
    else
      cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
  fi
  cmake --build "$build" -j4 --target kwpack verify_bench flush_bench >/dev/null
  kwpack=$build/kwpack
  verify_bench=$build/bench/verify_bench
  flush_bench=$build/bench/flush_bench
}

# bench_client: the generated client under $work/www (kept while gen_client.c is unchanged).
# nginx's workers run as nobody when it is started as root: every served folder must be readable.
bench_client() {
  mkdir -p "$work" && chmod 755 "$work"
  www=$work/www
  local stamp
  stamp=$(sha1sum <"$here/gen_client.c" | cut -c1-16)
  if [ "$(cat "$work/client.stamp" 2>/dev/null)" != "$stamp" ]; then
    echo "bench: generating the client into $www/client (once; reused while gen_client.c is unchanged)" >&2
    rm -rf "$www" "$work/client.stamp"
    mkdir -p "$www/client" "$www/xz" "$www/mem"
    cc -O2 -o "$work/gen_client" "$here/gen_client.c"
    "$work/gen_client" "$www/client" >"$work/client.tsv"
    # The xz forms of the text-like files, as an operator would publish them (preset 6, threads).
    awk -F'\t' '$3 == "text" {print $1}' "$work/client.tsv" | while read -r path; do
      mkdir -p "$www/xz/$(dirname "$path")"
      xz -T0 -6 -c "$www/client/$path" >"$www/xz/$path.xz"
    done
    echo "$stamp" >"$work/client.stamp"
  fi
}

# measure LABEL CMD...: runs CMD once into an empty $out and appends "label, wall s, s to the
# last file, CPU s (user+sys), peak RSS KiB, bytes written" to the results. "To the last file"
# ends at the newest change time (ctime: last write or rename) among the files written: the
# moment the data was all there, whatever the tool then does before it exits.
measure() {
  local label=$1
  shift
  rm -rf "$out" && mkdir -p "$out"
  sync  # the last run's writes must not be flushed during this one
  local start end
  start=$(date +%s%N)
  if ! timeout "$limit" /usr/bin/time -f '%U %S %M' -o "$work/time.txt" "$@" >"$logs/$label.log" 2>&1; then
    echo "bench: $label failed; see $logs/$label.log" >&2
    exit 1
  fi
  end=$(date +%s%N)
  local user sys rss bytes last
  read -r user sys rss <"$work/time.txt"
  bytes=$(find "$out" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.0f", s}')
  last=$(find "$out" -type f -printf '%C@\n' | sort -n | tail -1)
  awk -v l="$label" -v a="$start" -v b="$end" -v c="$last" -v u="$user" -v s="$sys" -v r="$rss" -v n="$bytes" \
    'BEGIN {printf "%s\t%.4f\t%.4f\t%.2f\t%s\t%s\n", l, (b - a) / 1e9, c - a / 1e9, u + s, r, n}' >>"$results"
  rm -rf "$out"
}

# nginx_config DIR SERVERS: a fresh nginx folder DIR with its config (sendfile on, four workers,
# no access log, its pid, logs and temp paths under DIR) serving the server blocks SERVERS.
nginx_config() {
  local ng=$1
  rm -rf "$ng" && mkdir -p "$ng/tmp" && chmod -R 755 "$ng"
  cat >"$ng/nginx.conf" <<CONF
daemon off;
worker_processes 4;
pid $ng/nginx.pid;
error_log $ng/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  default_type application/octet-stream;
  client_body_temp_path $ng/tmp/body;
  proxy_temp_path $ng/tmp/proxy;
  fastcgi_temp_path $ng/tmp/fastcgi;
  uwsgi_temp_path $ng/tmp/uwsgi;
  scgi_temp_path $ng/tmp/scgi;
$2
}
CONF
}
