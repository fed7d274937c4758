#!/usr/bin/env bash
# News with dingbats, emoji, Chinese, Japanese and Korean text and one character that no font
# has, served by a private nginx. The Linux launcher finds the fonts through fontconfig (Debian's
# Symbola and WenQuanYi Micro Hei, which scripts/install-deps installs); the Windows executable
# under Wine finds them by the names Windows' own symbol and CJK UI fonts are registered under,
# given here to those two files placed in the prefix's font folder. Checked from outside: the
# launcher's diagnostic line after the bake names both files and the one character without a
# font; started again without those fonts (fontconfig given DejaVu alone, or the names taken out
# of the prefix's registry), every one of those characters is without a font, and the news item
# looks different; each start ends by the close control with status 0.
#   news_glyphs.sh linux LAUNCHER
#   news_glyphs.sh wine BUILD_DIR
#   KW_NEWS_SCREENSHOTS=DIR   also keep both screenshots there
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 linux LAUNCHER | wine BUILD_DIR" >&2; exit 2; }
mode=$1
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

symbola=/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf
micro_hei=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
for font in "$symbola" "$micro_hei"; do
  [ -f "$font" ] || { log "SKIP: $font missing (scripts/install-deps installs it)"; exit $E2E_SKIP; }
done
FONTS_KEY='HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Fonts'
SYMBOL_NAME="Segoe UI Symbol (TrueType)"
CJK_NAME="Microsoft YaHei & Microsoft YaHei UI (TrueType)"

start_xvfb
game="$E2E_DIR/game"
mkdir -p "$game" "$E2E_DIR/site/api"
case $mode in
  linux)
    cp "$2" "$game/kestrelwind"
    launch=(./kestrelwind)
    ;;
  wine)
    wine_launcher "$2" "$game/Kestrelwind.exe"
    fonts="$E2E_DIR/wine-prefix/drive_c/windows/Fonts"
    mkdir -p "$fonts"
    cp "$symbola" "$micro_hei" "$fonts/"
    # The machine's registry of fonts: a name, and the file in the font folder.
    for entry in "$SYMBOL_NAME=$(basename "$symbola")" "$CJK_NAME=$(basename "$micro_hei")"; do
      env "${WINE_ENV[@]}" "$WINE" reg add "$FONTS_KEY" /v "${entry%%=*}" /t REG_SZ /d "${entry#*=}" /f \
        >/dev/null 2>&1 || fail "could not register ${entry#*=} as ${entry%%=*}"
    done
    ;;
  *) fail "unknown mode $mode" ;;
esac

# The feed: the symbols and scripts in the title and body, U+0378 (unassigned) at the title's end.
unassigned=$(printf '\315\270')
cat >"$E2E_DIR/site/api/news.json" <<JSON
{"items": [{"title": "Акция ★ ✓ ✔ ✗ ♥ ☺ 🚀 🎉 ⭐ $unassigned", "date": "Сегодня",
            "body": "中文新闻 · 日本語のお知らせ · 한국어 공지"}]}
JSON
start_nginx "$E2E_DIR/site"
write_closed_settings "$game"
sed -i "s|\"news_url\": \"[^\"]*\"|\"news_url\": \"http://127.0.0.1:$NGINX_PORT/api/news.json\"|" \
  "$game/system/launcher/launcher.json"

# The launcher's diagnostics log gets the line after each bake that needed other fonts.
diagnostics="$game/system/launcher/launcher-diagnostics.log"
reports() {
  local n
  n=$(grep -c 'font fallback: ' "$diagnostics" 2>/dev/null) || true
  echo "${n:-0}"
}
reported_since() { [ "$(reports)" -gt "$1" ]; }

# The news panel's item: its heading row, title and body, below the panel's heading.
NEWS_REGION=316x80+674+96

run() {  # SHOT_NAME
  local before
  before=$(reports)
  start_launcher "$game" "${launch[@]}"
  wait_for_window Kestrelwind 90
  wait_until 60 "the enabled (gold) primary button" window_pixel_is $BUTTON_X $BUTTON_Y $GOLD
  wait_until 30 "the font fallback's diagnostic line" reported_since "$before"
  sleep 0.5  # the frame after the bake
  hover 520 500
  sleep 0.3
  shoot "$1"
  if [ -n "${KW_NEWS_SCREENSHOTS:-}" ]; then
    mkdir -p "$KW_NEWS_SCREENSHOTS"
    cp "$SHOT" "$KW_NEWS_SCREENSHOTS/$mode-$1.png"
  fi
  close_window
  wait_for_exit 30
  [ "$LAUNCHER_STATUS" -eq 0 ] || fail "exit status $LAUNCHER_STATUS"
  REPORT=$(grep 'font fallback: ' "$diagnostics" | tail -n 1 | sed 's/^.*\(font fallback: \)/\1/')
  log "$1: $REPORT"
}

run fonts  # the screenshots stay as fonts.png and no-fonts.png

grep -Eq "[0-9]+ from $(basename "$symbola")" <<<"$REPORT" || fail "no character was drawn from Symbola: $REPORT"
grep -Eq "[0-9]+ from $(basename "$micro_hei")" <<<"$REPORT" || fail "no character was drawn from WenQuanYi Micro Hei: $REPORT"
grep -q '; 1 in no font$' <<<"$REPORT" || fail "not exactly one character without a font: $REPORT"

case $mode in
  linux)
    cat >"$E2E_DIR/fonts.conf" <<XML
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig><dir>/usr/share/fonts/truetype/dejavu</dir><cachedir>$E2E_DIR/fc-cache</cachedir></fontconfig>
XML
    LAUNCH_ENV+=(FONTCONFIG_FILE="$E2E_DIR/fonts.conf")
    ;;
  wine)
    for name in "$SYMBOL_NAME" "$CJK_NAME"; do
      env "${WINE_ENV[@]}" "$WINE" reg delete "$FONTS_KEY" /v "$name" /f >/dev/null 2>&1 ||
        fail "could not take $name out of the registry"
    done
    ;;
esac
run no-fonts
# The three emoji, the seventeen CJK characters and U+0378.
missing=$(sed -n 's/^font fallback: \([0-9]*\) in no font$/\1/p' <<<"$REPORT")
[ -n "$missing" ] && [ "$missing" -ge 21 ] || fail "without the fonts, not all of their characters lack a font: $REPORT"
crop() { convert "$1" -crop $NEWS_REGION +repage "$2"; }
crop "$E2E_DIR/fonts.png" "$E2E_DIR/news-fonts.png"
crop "$E2E_DIR/no-fonts.png" "$E2E_DIR/news-no-fonts.png"
differing=$({ compare -metric AE -fuzz 10% "$E2E_DIR/news-fonts.png" "$E2E_DIR/news-no-fonts.png" null: 2>&1 || true; } | awk '{ print $1 }')
log "the news item with and without the fonts: $differing pixels differ"
[ "$differing" -gt 300 ] || fail "the news item looks the same without the fonts ($differing pixels differ)"
