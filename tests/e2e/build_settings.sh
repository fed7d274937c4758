#!/usr/bin/env bash
# The build settings derived from the site: a build folder configured first with the defaults
# (as the operator guide's order does, to build kwpack for keygen) and then with the operator's
# KW_SITE_ORIGIN shows that site's host in the title strip and opens its bug-report page; a host
# or a page given explicitly is kept. Configures a scratch folder (no compiler run), reads the
# generated header.
#   build_settings.sh SOURCE_DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 SOURCE_DIR" >&2; exit 2; }
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools cmake ninja
dir="$E2E_DIR/build"
configure() {
  cmake -S "$1" -B "$dir" -G Ninja -DKW_BUILD_TESTS=OFF "${@:2}" >"$E2E_DIR/cmake.log" 2>&1 ||
    fail "cmake ${*:2}: $(tail -5 "$E2E_DIR/cmake.log")"
}
expect() {  # WHEN HOST BUG_REPORT_URL
  local header="$dir/generated/kw/build_config.hpp"
  grep -qF "site_host = \"$2\";" "$header" && grep -qF "bug_report_url = \"$3\";" "$header" ||
    fail "$1: $(grep -E 'site_host|bug_report_url' "$header")"
}
configure "$1"
expect "the defaults" kestrelwind.example "https://kestrelwind.example/forum/category.php?id=5"
configure "$1" -DKW_SITE_ORIGIN=https://play.example.org:8443
expect "the site given later" play.example.org "https://play.example.org/forum/category.php?id=5"
configure "$1" -DKW_SITE_HOST=game.example.org
expect "a host given" game.example.org "https://game.example.org/forum/category.php?id=5"
configure "$1" -DKW_BUG_REPORT_URL=https://forum.example.net:8443/bugs -DKW_SITE_ORIGIN=https://other.example.org
expect "a page given" game.example.org "https://forum.example.net:8443/bugs"
configure "$1" -DKW_SITE_HOST= -DKW_BUG_REPORT_URL=
expect "both emptied again" other.example.org "https://other.example.org/forum/category.php?id=5"
