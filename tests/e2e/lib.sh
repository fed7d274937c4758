# Shared helpers of the end-to-end tests, sourced by each tests/e2e/*.sh: a private X server, a
# private nginx, the launcher started in a folder of its own, its window, screenshots and pixels,
# and a clean-up that ends exactly the processes the test started, by their ids.
#
# Every wait is a bounded poll: a launcher that hangs fails its test in bounded time.
#   KW_E2E_KEEP=1   keep the test's work folder even when the test passes
set -euo pipefail

E2E_NAME=$(basename "$0" .sh)
E2E_SKIP=77  # CTest's SKIP_RETURN_CODE for these tests
E2E_PIDS=()            # started processes, ended in reverse order by cleanup
E2E_CLEANUP_HOOKS=()   # commands cleanup runs before it ends the processes
umask 022
E2E_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kw-e2e-$E2E_NAME.XXXXXX")
chmod 755 "$E2E_DIR"  # nginx's workers run as nobody and must reach the served folder
E2E_START=$SECONDS

log() { printf '%s: %s\n' "$E2E_NAME" "$*" >&2; }

fail() {
  log "FAIL: $*"
  if [ -s "$E2E_DIR/launcher.err" ]; then
    log "launcher's standard error (last lines):"
    tail -n 15 "$E2E_DIR/launcher.err" >&2
  fi
  exit 1
}

require_tools() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      log "SKIP: $tool not installed (scripts/install-deps installs it)"
      exit $E2E_SKIP
    fi
  done
}

# Running and not yet a zombie. kill -0 alone also succeeds for a child that has exited but
# has not been waited for.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

forget_pid() {
  local pid kept=()
  for pid in "${E2E_PIDS[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  E2E_PIDS=("${kept[@]}")
}

# Ends one of our processes: TERM, then KILL when it has not gone within 5 s.
stop_pid() {
  local pid=$1 i
  alive "$pid" || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do alive "$pid" || break; sleep 0.1; done
  if alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$? hook i
  trap - EXIT
  for hook in "${E2E_CLEANUP_HOOKS[@]}"; do eval "$hook" || true; done
  for ((i = ${#E2E_PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${E2E_PIDS[i]}"; done
  if [ "$status" -eq 0 ] && [ "${KW_E2E_KEEP:-0}" != 1 ]; then
    rm -rf "$E2E_DIR"
    log "passed in $((SECONDS - E2E_START)) s"
  elif [ "$status" -eq 0 ]; then
    log "passed in $((SECONDS - E2E_START)) s; work folder kept: $E2E_DIR"
  elif [ "$status" -ne $E2E_SKIP ]; then
    log "work folder kept for inspection: $E2E_DIR"
  else
    rm -rf "$E2E_DIR"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# wait_until SECONDS WHAT COMMAND...: runs COMMAND every 0.1 s until it succeeds. Fails the test
# after SECONDS, or at once when the launcher has ended while it was expected to run.
wait_until() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  while ! "$@"; do
    if [ -n "${LAUNCHER_PID:-}" ] && ! alive "$LAUNCHER_PID"; then
      local rc=0
      wait "$LAUNCHER_PID" || rc=$?
      forget_pid "$LAUNCHER_PID"
      LAUNCHER_PID=""
      fail "the launcher ended (exit status $rc) while waiting for: $what"
    fi
    [ $SECONDS -lt $deadline ] || fail "timed out after $limit s waiting for: $what"
    sleep 0.1
  done
}

# ---- X server ----------------------------------------------------------------------------------

# start_xvfb: a private Xvfb (XVFB_WIDTH x XVFB_HEIGHT, 1280 x 800 unless set; XVFB_DPI dots per
# inch, Xvfb's 100 unless set; 24 bit, no TCP, no reset) on a free display from :100 to :199;
# exports DISPLAY. A display taken by another test at the same moment makes Xvfb exit, and the
# next number is tried. An X server resets whenever its last client leaves, and refuses clients
# while it does: the window polls connect and leave many times before the launcher connects,
# and a launcher started then would find no display.
XVFB_WIDTH=${XVFB_WIDTH:-1280}
XVFB_HEIGHT=${XVFB_HEIGHT:-800}
start_xvfb() {
  require_tools Xvfb xwininfo xdotool import convert
  local first=$((RANDOM % 100)) i n pid ready t
  for ((i = 0; i < 100; i++)); do
    n=$((100 + (first + i) % 100))
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    ready="$E2E_DIR/xvfb-$n.ready"
    Xvfb ":$n" -nolisten tcp -noreset -screen 0 "${XVFB_WIDTH}x${XVFB_HEIGHT}x24" ${XVFB_DPI:+-dpi "$XVFB_DPI"} -displayfd 3 \
      3>"$ready" >"$E2E_DIR/xvfb-$n.log" 2>&1 &
    pid=$!
    # Xvfb writes the display number to the descriptor once it accepts clients.
    for ((t = 0; t < 100; t++)); do
      [ -s "$ready" ] && break
      alive "$pid" || break
      sleep 0.1
    done
    if [ -s "$ready" ] && alive "$pid"; then
      E2E_PIDS+=("$pid")
      export DISPLAY=":$n"
      return 0
    fi
    stop_pid "$pid"
  done
  fail "no free X display in :100-:199"
}

# ---- Wine -------------------------------------------------------------------------------------

# start_wine_prefix: a fresh Wine prefix of the test's own in the work folder, its wineserver
# kept up until the clean-up ends every process of it (and only of it); sets WINE, WINE_ENV.
# Skips the test when wine64 is not installed.
start_wine_prefix() {
  WINE=/usr/lib/wine/wine64
  local wineserver=/usr/lib/wine/wineserver64
  [ -x "$wineserver" ] || wineserver=/usr/lib/wine/wineserver
  [ -x "$WINE" ] && [ -x "$wineserver" ] || { log "SKIP: wine64 not installed (scripts/install-deps installs it)"; exit $E2E_SKIP; }
  WINESERVER=$wineserver
  local prefix="$E2E_DIR/wine-prefix" started=$SECONDS
  mkdir -p "$prefix"
  WINE_ENV=(WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=")
  E2E_CLEANUP_HOOKS+=('env "${WINE_ENV[@]}" "$WINESERVER" -k 2>/dev/null; env "${WINE_ENV[@]}" timeout 20 "$WINESERVER" -w 2>/dev/null')
  # A fresh prefix first, so that the launcher's own start is not the prefix's first start. Now
  # and then Wine's first start of a new prefix builds the prefix and then fails to start the
  # program it was asked for ("ShellExecuteEx failed: Internal error."); a second, fresh prefix is
  # tried before the test fails, and both logs are kept.
  local attempt
  for attempt in 1 2; do
    env "${WINE_ENV[@]}" "$WINESERVER" -p
    if env "${WINE_ENV[@]}" timeout -k 5 120 "$WINE" wineboot.exe --init >"$E2E_DIR/wineboot-$attempt.log" 2>&1; then
      log "new Wine prefix in $((SECONDS - started)) s"
      return 0
    fi
    log "wineboot failed (attempt $attempt of 2, see $E2E_DIR/wineboot-$attempt.log)"
    env "${WINE_ENV[@]}" "$WINESERVER" -k 2>/dev/null || true
    env "${WINE_ENV[@]}" timeout 20 "$WINESERVER" -w 2>/dev/null || true
    rm -rf "$prefix"
    mkdir -p "$prefix"
  done
  fail "wineboot did not finish in two fresh prefixes"
}

# wine_launcher BUILD_DIR DEST: the launcher under Wine, as the tests that run both builds start
# it: a fresh prefix (start_wine_prefix), the build's Kestrelwind.exe copied to DEST, and
# LAUNCH_ENV, LAUNCH_LIMIT (a first start in a new prefix is slow) and launch=(...) set for
# start_launcher in DEST's folder.
wine_launcher() {
  [ -f "$1/Kestrelwind.exe" ] || fail "$1/Kestrelwind.exe missing: build the windows preset first"
  start_wine_prefix
  cp "$1/Kestrelwind.exe" "$2"
  LAUNCH_ENV=("${WINE_ENV[@]}")
  LAUNCH_LIMIT=150
  launch=("$WINE" Kestrelwind.exe)
}

# target_kwpack linux|wine BUILD_DIR: kwpack=(...) set to the build's kwpack, for wine under a
# fresh prefix (start_wine_prefix).
target_kwpack() {
  case $1 in
    linux) kwpack=("$2/kwpack") ;;
    wine)
      [ -f "$2/kwpack.exe" ] || fail "$2/kwpack.exe missing: build the windows preset first"
      start_wine_prefix
      kwpack=(env "${WINE_ENV[@]}" timeout -k 5 120 "$WINE" "$2/kwpack.exe") ;;
    *) fail "unknown target $1" ;;
  esac
}

# ---- nginx -------------------------------------------------------------------------------------

# nginx_conf DIR HTTP...: writes DIR/nginx.conf for an nginx of the test's own (in the
# foreground, one worker, its pid file, error log and temp paths under DIR, JSON and octet-stream
# types), the lines HTTP (log formats and server blocks) inside its http block.
nginx_conf() {
  local dir=$1
  shift
  mkdir -p "$dir/tmp"
  {
    cat <<EOF
daemon off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  types { application/json json; }
  default_type application/octet-stream;
EOF
    printf '%s\n' "$@"
    echo '}'
  } >"$dir/nginx.conf"
}

# run_nginx DIR URL: starts nginx with DIR/nginx.conf and waits until URL (one of its servers,
# http or https with a test certificate) answers; its pid is then among those the clean-up ends.
# Fails (status 1, nothing left running) when it ended or did not answer: most likely one of its
# ports was taken in the meantime.
run_nginx() {
  local dir=$1 url=$2 pid t
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  pid=$!
  for ((t = 0; t < 100; t++)); do
    alive "$pid" || break
    curl -sk -o /dev/null --max-time 1 "$url" && break
    sleep 0.1
  done
  if alive "$pid" && curl -sk -o /dev/null --max-time 1 "$url"; then
    E2E_PIDS+=("$pid")
    return 0
  fi
  stop_pid "$pid"
  return 1
}

# start_nginx ROOT: a private nginx serving ROOT on a free loopback port; sets NGINX_PORT and
# NGINX_LOG (its access log: method, path, status, bytes, Range, Accept-Encoding, the answer's
# Content-Encoding and the User-Agent, tab-separated). Requests under /client/ and /patch/ are
# answered from a .gz file beside the asked one when the client accepts gzip (gzip_static).
# NGINX_LOCATIONS, when set, is added to the server block (a test's own locations).
start_nginx() {
  require_tools nginx curl
  local root=$1 dir="$E2E_DIR/nginx" attempt port
  NGINX_LOG="$dir/access.log"
  for ((attempt = 0; attempt < 20; attempt++)); do
    port=$((20000 + RANDOM % 40000))
    nginx_conf "$dir" \
      "  log_format kw '\$request_method\t\$uri\t\$status\t\$body_bytes_sent\t\$http_range\t\$http_accept_encoding\t\$sent_http_content_encoding\t\$http_user_agent';" \
      "  access_log $NGINX_LOG kw;" \
      "  sendfile on;" \
      "  server {
    listen 127.0.0.1:$port;
    root $root;
    location /client/ { gzip_static on; }
    location /patch/ { gzip_static on; }
    ${NGINX_LOCATIONS:-}
  }"
    if run_nginx "$dir" "http://127.0.0.1:$port/"; then
      NGINX_PORT=$port
      : >"$NGINX_LOG"  # the readiness probes are not the launcher's requests
      return 0
    fi
  done
  fail "nginx did not start (see $dir/error.log)"
}

# make_certificate NAME START END: NAME.crt and NAME.key in the work folder, a server certificate
# for 127.0.0.1 valid from START to END (YYYYMMDDhhmmssZ), signed by the test CA of trust/ca.crt
# (the one the end-to-end tests' launcher trusts); openssl's CA command, as req takes no start
# date.
make_certificate() {
  require_tools openssl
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
unique_subject = no
[ any ]
commonName = supplied
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = localhost
CNF
  openssl req -new -newkey rsa:2048 -nodes -keyout "$E2E_DIR/$1.key" -out "$dir/csr" -config "$dir/ca.cnf" \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null &&
    openssl ca -batch -config "$dir/ca.cnf" -cert "$E2E_LIB_DIR/trust/ca.crt" -keyfile "$E2E_LIB_DIR/trust/ca.key" \
      -in "$dir/csr" -out "$E2E_DIR/$1.crt" -startdate "$2" -enddate "$3" -notext >/dev/null 2>&1 ||
    fail "openssl could not make the $1 certificate"
}

# start_tls_nginx NAME ROOT: a private nginx serving ROOT over https on a free loopback port with
# the certificate NAME of make_certificate; sets TLS_PORT. Each call starts a server of its own.
start_tls_nginx() {
  require_tools nginx curl
  local name=$1 root=$2 dir="$E2E_DIR/tls-$1" attempt
  for ((attempt = 0; attempt < 20; attempt++)); do
    TLS_PORT=$((20000 + RANDOM % 40000))
    nginx_conf "$dir" \
      "  access_log $dir/access.log;" \
      "  server {
    listen 127.0.0.1:$TLS_PORT ssl;
    ssl_certificate $E2E_DIR/$name.crt;
    ssl_certificate_key $E2E_DIR/$name.key;
    root $root;
  }"
    run_nginx "$dir" "https://127.0.0.1:$TLS_PORT/" && return 0
  done
  fail "nginx with the $name certificate did not start (see $dir/error.log)"
}

# ---- the launcher ------------------------------------------------------------------------------

# Settings that point every address at a closed loopback port (the discard port), so that no
# test run sends anything beyond this machine: the version probe fails at once and the status
# becomes "the update server is unreachable, you can play".
CLOSED_URL="http://127.0.0.1:9"
write_closed_settings() {
  mkdir -p "$1/system/launcher"
  cat >"$1/system/launcher/launcher.json" <<EOF
{
  "server_name": "Kestrelwind",
  "manifest_url": "$CLOSED_URL/launcher/manifest.json",
  "patch_url": "$CLOSED_URL/launcher/patch.json",
  "news_url": "$CLOSED_URL/api/news.php?limit=6",
  "launcher_version_url": "$CLOSED_URL/launcher/version.json",
  "launcher_url": "$CLOSED_URL/launcher/Kestrelwind.exe",
  "links": [{"label": "Сайт", "url": "$CLOSED_URL/"}]
}
EOF
}

# start_launcher DIR COMMAND...: starts COMMAND in DIR with an environment of only PATH, HOME (a
# fresh folder), DISPLAY and the assignments in LAUNCH_ENV; sets LAUNCHER_PID. Its output goes to
# launcher.out / launcher.err in the work folder. A launcher that never ends is stopped after
# LAUNCH_LIMIT seconds (exit status 124).
LAUNCH_ENV=()
LAUNCH_LIMIT=${LAUNCH_LIMIT:-90}
# Read by a sanitizer build only; the others ignore them.
E2E_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
E2E_LSAN_OPTIONS="suppressions=$E2E_LIB_DIR/lsan.supp:print_suppressions=0"
E2E_TSAN_OPTIONS="suppressions=$E2E_LIB_DIR/tsan.supp"
start_launcher() {
  local dir=$1
  shift
  mkdir -p "$E2E_DIR/home"
  (cd "$dir" && exec env -i PATH=/usr/bin:/bin HOME="$E2E_DIR/home" DISPLAY="$DISPLAY" \
    LSAN_OPTIONS="$E2E_LSAN_OPTIONS" \
    TSAN_OPTIONS="$E2E_TSAN_OPTIONS" "${LAUNCH_ENV[@]}" timeout -k 5 "$LAUNCH_LIMIT" "$@") >"$E2E_DIR/launcher.out" 2>"$E2E_DIR/launcher.err" &
  LAUNCHER_PID=$!
  E2E_PIDS+=("$LAUNCHER_PID")
}

# wait_for_exit SECONDS: waits for the launcher to end; sets LAUNCHER_STATUS. A sanitizer build
# that reported anything fails the test, whatever the exit status (the launcher ends with _exit,
# so a report does not change it).
wait_for_exit() {
  local deadline=$((SECONDS + $1))
  while alive "$LAUNCHER_PID"; do
    [ $SECONDS -lt $deadline ] || fail "the launcher did not end within $1 s"
    sleep 0.1
  done
  LAUNCHER_STATUS=0
  wait "$LAUNCHER_PID" || LAUNCHER_STATUS=$?
  forget_pid "$LAUNCHER_PID"
  LAUNCHER_PID=""
  if grep -qE 'ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:' "$E2E_DIR/launcher.err"; then
    grep -m1 -A12 -E 'ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:' "$E2E_DIR/launcher.err" >&2
    fail "the launcher's sanitizer reported a fault"
  fi
}

# ---- display scale -----------------------------------------------------------------------------

# scaled_launcher linux LAUNCHER | wine BUILD_DIR: the launcher of the display-scale tests in a
# folder of its own (GAME), every address closed; sets LAUNCH_ENV and launch=(...) for
# start_launcher there. Linux: the launcher reads the density of an X server that start_xvfb
# started with XVFB_DPI. Wine: the Windows executable in a fresh prefix (made on an X server
# started here), reading the LogPixels that set_wine_dpi sets.
scaled_launcher() {
  GAME="$E2E_DIR/game"
  mkdir -p "$GAME"
  write_closed_settings "$GAME"
  case $1 in
    linux)
      cp "$2" "$GAME/kestrelwind"
      # Xvfb's RandR outputs have no physical size, so SDL would report no density at all; its
      # plain-Xlib path reads the screen's, which follows -dpi.
      LAUNCH_ENV=(SDL_VIDEO_X11_XRANDR=0)
      launch=(./kestrelwind)
      ;;
    wine)
      start_xvfb
      wine_launcher "$2" "$GAME/Kestrelwind.exe"
      ;;
    *) fail "unknown mode $1" ;;
  esac
}

# set_wine_dpi DPI: the display density the next launcher start in the Wine prefix reads.
set_wine_dpi() {
  env "${WINE_ENV[@]}" "$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f \
    >/dev/null 2>&1 || fail "could not set LogPixels"
}

# at X Y: the window pixel of logical point X Y at the window's scale SCALE.
at() { awk -v x="$1" -v y="$2" -v s="$SCALE" 'BEGIN { printf "%d %d", x * s, y * s }'; }

# ---- the window --------------------------------------------------------------------------------

# find_window NAME: sets WIN_ID, WIN_X, WIN_Y, WIN_W, WIN_H of the mapped window named NAME.
find_window() {
  local info
  info=$(xwininfo -name "$1" 2>/dev/null) || return 1
  grep -q 'Map State: IsViewable' <<<"$info" || return 1
  WIN_ID=$(awk '/Window id:/ { print $4; exit }' <<<"$info")
  WIN_X=$(awk '/Absolute upper-left X:/ { print $4 }' <<<"$info")
  WIN_Y=$(awk '/Absolute upper-left Y:/ { print $4 }' <<<"$info")
  WIN_W=$(awk '/Width:/ { print $2 }' <<<"$info")
  WIN_H=$(awk '/Height:/ { print $2 }' <<<"$info")
  [ -n "$WIN_ID" ]
}

wait_for_window() {  # NAME SECONDS
  wait_until "$2" "a window named $1" find_window "$1"
  log "window $WIN_ID: ${WIN_W}x${WIN_H} at +$WIN_X+$WIN_Y"
}

# shoot NAME [EXTENSION]: screenshot of the window's rectangle, taken from the root window (what
# the screen shows, whoever drew it), as NAME.png or NAME.EXTENSION; sets SHOT to the file. PNG is
# written with the fastest compression; polls use ppm, which costs nothing to write.
shoot() {
  SHOT="$E2E_DIR/$1.${2:-png}"
  import -window root -crop "${WIN_W}x${WIN_H}+${WIN_X}+${WIN_Y}" +repage -quality 10 "$SHOT" 2>/dev/null
}

# pixel FILE X Y: "R G B" (0-255) of one pixel.
pixel() {
  convert "$1" -format "%[fx:round(255*p{$2,$3}.r)] %[fx:round(255*p{$2,$3}.g)] %[fx:round(255*p{$2,$3}.b)]" info:
}

# colour_near "R G B" R G B [TOLERANCE]: each channel within TOLERANCE (default 3).
colour_near() {
  local have tol=${5:-3} i want=("$2" "$3" "$4") d
  read -r -a have <<<"$1"
  for i in 0 1 2; do
    d=$((have[i] - want[i]))
    [ ${d#-} -le "$tol" ] || return 1
  done
}

# stddev FILE: standard deviation of all channels, 0 to 1; a blank picture gives 0.
stddev() { convert "$1" -format '%[fx:standard_deviation]' info:; }

# mean FILE [GEOMETRY]: mean brightness 0 to 1, of the whole picture or of one region (WxH+X+Y).
mean() {
  if [ $# -ge 2 ]; then convert "$1" -crop "$2" +repage -format '%[fx:mean]' info:
  else convert "$1" -format '%[fx:mean]' info:; fi
}

# float_cmp A OP B: compares two decimal numbers (OP: lt le gt ge).
float_cmp() { awk -v a="$1" -v b="$3" -v op="$2" 'BEGIN { exit !((op == "lt" && a < b) || (op == "le" && a <= b) || (op == "gt" && a > b) || (op == "ge" && a >= b)) }'; }

# Whether the window shows a picture yet (the first frames may still be blank).
window_drawn() { shoot drawn ppm && float_cmp "$(stddev "$SHOT")" gt 0.05; }

# Whether the window's pixel X Y has the colour R G B now.
window_pixel_is() { shoot probe ppm && colour_near "$(pixel "$SHOT" "$1" "$2")" "$3" "$4" "$5" "${6:-3}"; }
window_pixel_is_not() { shoot probe ppm && ! colour_near "$(pixel "$SHOT" "$1" "$2")" "$3" "$4" "$5" "${6:-3}"; }

# Pointer input, at window coordinates. A click moves there first, then holds the button for a
# moment, as a hand on a mouse does, so that the press and the release reach the launcher in
# separate batches of events.
hover() { xdotool mousemove --window "$WIN_ID" "$1" "$2"; }
click() {
  hover "$1" "$2"
  sleep 0.1
  xdotool mousedown 1
  sleep 0.15
  xdotool mouseup 1
}

# The window's fixed layout (1040 x 620): the close and settings controls of the title strip, a
# point inside the primary button away from its caption, the button's gold (enabled, not
# hovered) and the close control's hover fill.
CLOSE_X=1018 CLOSE_Y=22
SETTINGS_X=930 SETTINGS_Y=22
BUTTON_X=52 BUTTON_Y=566
GOLD="208 170 98"
CLOSE_HOVER="150 44 38"

# close_window: hovers the close control until it shows its hover fill, then clicks it.
close_window() {
  hover $CLOSE_X $CLOSE_Y
  wait_until 10 "the close control's hover fill" window_pixel_is 1000 4 $CLOSE_HOVER
  click $CLOSE_X $CLOSE_Y
}
