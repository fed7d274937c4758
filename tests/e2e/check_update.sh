#!/usr/bin/env bash
# "--check" against a real web server: nginx serves a generated client and its patch, and the
# launcher brings a half-present client folder up to date at start-up. The client has a plain
# file, a file whose part file is already half there (resumed with a Range request), a file the
# server only has gzip-compressed (sent with Content-Encoding gzip), a file fetched in its xz
# form (under an xz_size a little stale), a file already current (same length: never fetched), a
# file the patch replaces, and a path leading out of the client folder (passed over in silence);
# the patch also adds a file in a new folder. The manifest names a kind of digest the launcher does
# not know ("hash": "md5": read as a manifest without digests), and the player has moved the
# textures folder elsewhere and left a link in its place, which is followed.
# Checks from outside: every file's content, nothing left behind (no part files, no error log),
# the versions recorded in the settings (rewritten scrambled, the rest kept), what nginx was asked
# for and how it answered, the enabled play button, and exit 0 by the close control.
#   check_update.sh LAUNCHER SETTINGS_DUMP SITE_ORIGIN VERSION   (VERSION: the build's project version)
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 LAUNCHER SETTINGS_DUMP SITE_ORIGIN VERSION" >&2; exit 2; }
launcher=$1 dump=$2 version=$4
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools gzip xz sha256sum

start_xvfb

# ---- the server's side -------------------------------------------------------------------------
www="$E2E_DIR/www"
src="$E2E_DIR/source"  # the client as the operator built it
mkdir -p "$www/launcher" "$www/client/system" "$www/client/textures" "$www/client/maps" \
  "$www/patch/system/patch" "$src/system" "$src/textures" "$src/maps" "$src/system/patch"
head -c 300000 /dev/urandom >"$src/system/l2.exe"
head -c 1500000 /dev/urandom >"$src/system/data.bin"
seq -f 'texel row %06g: 0123456789abcdef' 1 60000 >"$src/textures/Sky.utx"  # compresses well
{ head -c 200000 /dev/urandom; seq 1 150000; } >"$src/maps/world.dat"
head -c 4096 /dev/urandom >"$src/system/current.dat"
printf 'Kestrelwind client, old notes\n' >"$E2E_DIR/readme.old"
printf 'Kestrelwind client 2024.11.3, notes before the patch\n' >"$E2E_DIR/readme.unpatched"
printf 'Kestrelwind client 2024.11.3, patch p7\nRead me first.\n' >"$src/readme.txt"
printf '[patch]\nlevel=7\n' >"$src/system/patch/new.ini"

cp "$src/system/l2.exe" "$src/system/data.bin" "$src/system/current.dat" "$www/client/system/"
gzip -9 -n -c "$src/textures/Sky.utx" >"$www/client/textures/Sky.utx.gz"  # no plain copy served
xz -6 -c "$src/maps/world.dat" >"$www/client/maps/world.dat.xz"          # no plain copy served
cp "$E2E_DIR/readme.unpatched" "$www/client/readme.txt"                   # the patch replaces it
cp "$src/readme.txt" "$www/patch/readme.txt"
cp "$src/system/patch/new.ini" "$www/patch/system/patch/new.ini"

start_nginx "$www"
origin="http://127.0.0.1:$NGINX_PORT"
size() { stat -c %s "$1"; }
cat >"$www/launcher/manifest.json" <<EOF
{
  "version": "2024.11.3",
  "hash": "md5",
  "base_url": "$origin/client/",
  "files": [
    {"path": "system/l2.exe", "size": $(size "$src/system/l2.exe")},
    {"path": "system/data.bin", "size": $(size "$src/system/data.bin")},
    {"path": "textures/Sky.utx", "size": $(size "$src/textures/Sky.utx"),
     "download_size": $(size "$www/client/textures/Sky.utx.gz")},
    {"path": "maps\\\\world.dat", "size": $(size "$src/maps/world.dat"),
     "xz_url": "$origin/client/maps/world.dat.xz", "xz_size": $(($(size "$www/client/maps/world.dat.xz") - 40))},
    {"path": "system/current.dat", "size": 4096, "md5": "ignored"},
    {"path": "../outside.dat", "size": 5, "url": "$origin/client/system/l2.exe"},
    {"path": "readme.txt", "size": $(size "$E2E_DIR/readme.unpatched")}
  ]
}
EOF
cat >"$www/launcher/patch.json" <<EOF
{
  "version": "p7",
  "base_url": "$origin/patch",
  "files": [
    ["readme.txt", $(size "$src/readme.txt")],
    {"path": "system/patch/new.ini", "size": $(size "$src/system/patch/new.ini"), "checksum": "ignored"}
  ]
}
EOF
chmod -R a+rX "$www"

# ---- the player's side -------------------------------------------------------------------------
game="$E2E_DIR/game"
mkdir -p "$game/system" "$game/system/launcher"
cp "$launcher" "$game/kestrelwind"
head -c 500000 "$src/system/data.bin" >"$game/system/data.bin.kwpart"  # an interrupted download
# ... with its record: the address, the size, and the version nginx names in its ETag.
served="$www/client/system/data.bin"
printf 'kwpart 1\nurl %s\nsize %s\nform plain\nvalidator "%x-%x"\ncomplete 0\n' "$origin/client/system/data.bin" \
  "$(size "$served")" "$(stat -c %Y "$served")" "$(size "$served")" >"$game/system/data.bin.kwrec"
head -c 4096 /dev/zero >"$game/system/current.dat"     # right length, other bytes: counts as current
cp "$game/system/current.dat" "$src/system/current.dat"
cp "$E2E_DIR/readme.old" "$game/readme.txt"            # the old notes, to be replaced by the patch
mkdir -p "$E2E_DIR/other-disk/textures"                # moved there by the player, a link left behind
ln -s "$E2E_DIR/other-disk/textures" "$game/textures"
# The settings in the launcher's pretty layout; only the two recorded versions vary (JSON values).
settings_text() {
  cat <<EOF
{
  "server_name": "Kestrelwind",
  "site_url": "$CLOSED_URL",
  "manifest_url": "$origin/launcher/manifest.json",
  "patch_url": "$origin/launcher/patch.json",
  "news_url": "$CLOSED_URL/api/news.php?limit=6",
  "launcher_version_url": "$CLOSED_URL/launcher/version.json",
  "launcher_url": "$CLOSED_URL/launcher/Kestrelwind.exe",
  "client_dir": "",
  "client_exe": "system/l2.exe",
  "links": [],
  "last_version": $1,
  "last_patch": $2
}
EOF
}
settings_text '"2024.10.1"' null >"$game/system/launcher/launcher.json"
expected_files=(system/l2.exe system/data.bin textures/Sky.utx maps/world.dat system/current.dat
  readme.txt system/patch/new.ini)
(cd "$src" && sha256sum "${expected_files[@]}") >"$E2E_DIR/expected.sha256"

start_launcher "$game" ./kestrelwind --check
wait_for_window Kestrelwind 30

client_current() { (cd "$game" && sha256sum --quiet --status -c "$E2E_DIR/expected.sha256") 2>/dev/null; }
settings="$game/system/launcher/launcher.json"
versions_recorded() {
  "$dump" "$settings" 2>/dev/null >"$E2E_DIR/settings.now" || return 1
  grep -q '"last_version": "2024.11.3"' "$E2E_DIR/settings.now" &&
    grep -q '"last_patch": "p7"' "$E2E_DIR/settings.now"
}
wait_until 60 "every client file with its expected content" client_current
wait_until 30 "both versions recorded in the settings" versions_recorded
wait_until 10 "the enabled (gold) primary button" window_pixel_is $BUTTON_X $BUTTON_Y $GOLD
shoot updated
log "screenshot: standard deviation $(stddev "$SHOT")"

# The settings are written back scrambled with only the versions changed.
[ "$(head -c 6 "$settings")" = KWCFG1 ] || fail "settings file not rewritten in the scrambled form"
settings_text '"2024.11.3"' '"p7"' >"$E2E_DIR/settings.expected"
truncate -s -1 "$E2E_DIR/settings.expected"  # written without a final line break
cmp -s "$E2E_DIR/settings.expected" "$E2E_DIR/settings.now" ||
  fail "settings after the update: $(diff "$E2E_DIR/settings.expected" "$E2E_DIR/settings.now")"

close_window
wait_for_exit 15
[ "$LAUNCHER_STATUS" -eq 0 ] || fail "exit status $LAUNCHER_STATUS after the close control"

client_current || fail "client files changed after the update: $(cd "$game" && sha256sum -c "$E2E_DIR/expected.sha256" 2>&1 | grep -v ': OK$')"
leftovers=$(cd "$game" && find . -name '*.kwpart' -o -name '*.kwrec')
[ -z "$leftovers" ] || fail "part files left behind: $leftovers"
[ ! -e "$game/system/launcher/launcher-errors.log" ] ||
  fail "error log written: $(cat "$game/system/launcher/launcher-errors.log")"
[ ! -e "$game/maps\\world.dat" ] || fail "a backslash path became a file name"
[ ! -e "$E2E_DIR/outside.dat" ] || fail "a path leading out of the client folder was written"
[ -L "$game/textures" ] && [ -f "$E2E_DIR/other-disk/textures/Sky.utx" ] ||
  fail "the file below the player's folder link did not land in the moved folder"

# ---- what the server saw -----------------------------------------------------------------------
# Fields: method, path, status, bytes, Range, Accept-Encoding, answer's Content-Encoding, agent.
requests() { awk -F'\t' -v path="$1" '$2 == path' "$NGINX_LOG"; }
expect_one() {  # PATH STATUS RANGE ACCEPT-ENCODING CONTENT-ENCODING
  local lines
  lines=$(requests "$1")
  [ "$(wc -l <<<"$lines")" -eq 1 ] && [ -n "$lines" ] || fail "expected one request for $1, got: ${lines:-none}"
  IFS=$'\t' read -r _ _ status _ range accept encoding agent <<<"$lines"
  [ "$status" = "$2" ] || fail "$1 answered $status, expected $2"
  [ "$range" = "$3" ] || fail "$1 asked with Range \"$range\", expected \"$3\""
  [ "$accept" = "$4" ] || fail "$1 asked with Accept-Encoding \"$accept\", expected \"$4\""
  [ "$encoding" = "$5" ] || fail "$1 answered with Content-Encoding \"$encoding\", expected \"$5\""
  [ "$agent" = "KestrelwindLauncher/$version" ] || fail "$1 asked by \"$agent\""
}
for manifest in /launcher/manifest.json /launcher/patch.json; do
  [ "$(requests $manifest | wc -l)" -eq 1 ] || fail "expected the launcher to fetch $manifest once"
  [ "$(requests $manifest | cut -f3)" = 200 ] || fail "$manifest not answered 200"
  [ "$(requests $manifest | cut -f8)" = "KestrelwindLauncher/$version" ] || fail "$manifest asked by another agent"
done
expect_one /client/system/l2.exe 200 - gzip -
expect_one /client/system/data.bin 206 bytes=500000- - -
expect_one /client/textures/Sky.utx 200 - gzip gzip
expect_one /client/maps/world.dat.xz 200 - identity -
expect_one /patch/readme.txt 200 - gzip -
expect_one /patch/system/patch/new.ini 200 - gzip -
unexpected=$(awk -F'\t' '$2 !~ "^/launcher/(manifest|patch)\\.json$" &&
  $2 !~ "^/client/system/(l2\\.exe|data\\.bin)$" && $2 != "/client/textures/Sky.utx" &&
  $2 != "/client/maps/world.dat.xz" && $2 !~ "^/patch/(readme\\.txt|system/patch/new\\.ini)$"' "$NGINX_LOG")
[ -z "$unexpected" ] || fail "unexpected requests (current file, replaced file, plain form?): $unexpected"
log "nginx served $(wc -l <"$NGINX_LOG") requests, all as expected"
