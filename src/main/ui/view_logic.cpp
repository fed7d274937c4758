// The views' decisions: captions, enabled states, colours, shades, percentages, upper-casing.
#include "main/ui/view_logic.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <kw/build_config.hpp>

namespace kw {

namespace {

// [SECTION] UTF-8

struct Decoded {
  char32_t code_point;
  std::size_t length;  // 0: malformed lead or continuation; the byte is kept as it is
};

Decoded decode_utf8(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return {0, 0};
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  return {cp, length};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// [SECTION] Upper case (UnicodeData.txt and SpecialCasing.txt for the Latin, Latin-1,
// Latin Extended-A, Greek and Cyrillic blocks)

// Letters whose capital is more than one code point.
struct FullMapping {
  char32_t lower;
  std::array<char32_t, 3> upper;  // 0-terminated when shorter
};
constexpr std::array<FullMapping, 4> full_mappings{{
    {0x00DF, {0x0053, 0x0053, 0}},       // ß -> SS
    {0x0149, {0x02BC, 0x004E, 0}},       // ŉ -> ʼN
    {0x0390, {0x0399, 0x0308, 0x0301}},  // ΐ
    {0x03B0, {0x03A5, 0x0308, 0x0301}},  // ΰ
}};

// Lower-case letters whose capital is one code point that no simple rule below gives.
constexpr std::array<std::pair<char32_t, char32_t>, 25> single_mappings{{
    {0x00B5, 0x039C}, {0x00FF, 0x0178}, {0x0131, 0x0049}, {0x017F, 0x0053}, {0x0345, 0x0399},
    {0x03AC, 0x0386}, {0x03AD, 0x0388}, {0x03AE, 0x0389}, {0x03AF, 0x038A}, {0x03C2, 0x03A3},
    {0x03CC, 0x038C}, {0x03CD, 0x038E}, {0x03CE, 0x038F}, {0x03D0, 0x0392}, {0x03D1, 0x0398},
    {0x03D5, 0x03A6}, {0x03D6, 0x03A0}, {0x03D7, 0x03CF}, {0x03F0, 0x039A}, {0x03F1, 0x03A1},
    {0x03F2, 0x03F9}, {0x03F3, 0x037F}, {0x03F5, 0x0395}, {0x03F8, 0x03F7}, {0x03FB, 0x03FA},
}};

// Ranges where capital and small letter alternate, starting with a capital.
struct PairRange {
  char32_t first, last;  // inclusive
};
constexpr std::array<PairRange, 13> pair_ranges{{
    {0x0100, 0x012F}, {0x0132, 0x0137}, {0x0139, 0x0148}, {0x014A, 0x0177}, {0x0179, 0x017E},
    {0x0370, 0x0373}, {0x0376, 0x0377}, {0x03D8, 0x03EF}, {0x0460, 0x0481}, {0x048A, 0x04BF},
    {0x04C1, 0x04CE}, {0x04D0, 0x04FF}, {0x0500, 0x052F},
}};

char32_t simple_upper(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 0x20;
  if (c >= 0x00E0 && c <= 0x00FE && c != 0x00F7) return c - 0x20;
  if (c >= 0x03B1 && c <= 0x03CB && c != 0x03C2) return c - 0x20;  // α…ϋ
  if (c >= 0x037B && c <= 0x037D) return c + 0x82;                 // ͻ…ͽ
  if (c >= 0x0430 && c <= 0x044F) return c - 0x20;                 // а…я
  if (c >= 0x0450 && c <= 0x045F) return c - 0x50;                 // ѐ…џ, ё among them
  if (c == 0x04CF) return 0x04C0;                                  // ӏ
  for (const auto& [lower, upper] : single_mappings)
    if (c == lower) return upper;
  for (const auto& range : pair_ranges)
    if (c > range.first && c <= range.last && (c - range.first) % 2 == 1) return c - 1;
  return c;
}

}  // namespace

// [SECTION] Colours

Rgba straight_from_premultiplied(Rgba premultiplied) {
  if (premultiplied.a == 0) return {0, 0, 0, 0};
  const auto channel = [&](std::uint8_t value) {
    const double straight = std::round(value * 255.0 / premultiplied.a);
    return static_cast<std::uint8_t>(std::min(straight, 255.0));
  };
  return {channel(premultiplied.r), channel(premultiplied.g), channel(premultiplied.b), premultiplied.a};
}

WidgetLook bug_button_look(bool hovered) {
  if (hovered) return {palette::cell_hover, palette::gold, palette::text_bright};
  return {palette::bug_button_fill, palette::bronze, palette::gold};
}

WidgetLook primary_button_look(bool enabled, bool hovered) {
  if (!enabled) return {palette::disabled_fill, palette::disabled_outline, palette::disabled_caption};
  if (hovered) return {palette::gold_hover, palette::gold_light, palette::ink};
  return {palette::gold, palette::gold_light, palette::ink};
}

Rgba control_hover_fill(ControlCell cell) {
  return cell == ControlCell::close ? palette::close_hover : palette::cell_hover;
}

Rgba control_icon_colour(bool hovered) { return hovered ? palette::icon_hover : palette::icon; }

// [SECTION] Background

namespace {
int shade_alpha(double peak, double exponent, int strip) {
  const double a = peak * std::pow(1.0 - static_cast<double>(strip) / shade_strips, exponent);
  return static_cast<int>(std::clamp(a, 0.0, 255.0));
}
}  // namespace

int left_shade_alpha(int strip) { return shade_alpha(244.0, 1.35, strip); }
int bottom_shade_alpha(int strip) { return shade_alpha(210.0, 1.3, strip); }

PlacedRect cover_fit(float width, float height, int picture_width, int picture_height) {
  const float scale = std::max(width / static_cast<float>(picture_width), height / static_cast<float>(picture_height));
  const float w = static_cast<float>(picture_width) * scale;
  const float h = static_cast<float>(picture_height) * scale;
  return {(width - w) / 2, (height - h) / 2, w, h};
}

std::string to_upper_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    if (d.length == 0) {
      out += text[i++];
      continue;
    }
    i += d.length;
    const auto full = std::find_if(full_mappings.begin(), full_mappings.end(),
                                   [&](const FullMapping& m) { return m.lower == d.code_point; });
    if (full != full_mappings.end()) {
      for (char32_t cp : full->upper)
        if (cp != 0) append_utf8(out, cp);
      continue;
    }
    append_utf8(out, simple_upper(d.code_point));
  }
  return out;
}

std::string bug_report_url() { return "https://" + std::string(build::site_host) + "/forum/category.php?id=5"; }

// [SECTION] Primary action

namespace {
constexpr std::array<std::string_view, 4> phase_captions{
    "ПРОВЕРИТЬ ОБНОВЛЕНИЯ",  // Idle (without an update to install)
    "ОБНОВЛЕНИЕ…",           // Checking
    "ОБНОВЛЕНИЕ…",           // Updating
    "ИГРАТЬ",                // Ready
};
static_assert(phase_captions.size() == static_cast<std::size_t>(Phase::Ready) + 1, "one caption per phase");
}  // namespace

std::string_view primary_caption(Phase phase, bool update_available, bool has_last_version) {
  if (phase == Phase::Idle && update_available && has_last_version) return "ОБНОВИТЬ";
  return phase_captions[static_cast<std::size_t>(phase)];
}

bool primary_enabled(Phase phase, bool probe_pending) { return !progress_row_shown(phase) && !probe_pending; }

bool progress_row_shown(Phase phase) { return phase == Phase::Checking || phase == Phase::Updating; }

std::size_t count_code_points(std::string_view utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

float caption_font_px(std::string_view caption) { return count_code_points(caption) <= 10 ? 20.0f : 16.5f; }

namespace {
float clamped_fraction(std::optional<float> progress) {
  const float f = progress.value_or(0.0f);
  return std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 1.0f);
}
}  // namespace

int progress_percent(std::optional<float> progress) {
  return static_cast<int>(std::lround(clamped_fraction(progress) * 100.0f));
}

float progress_fill_width(std::optional<float> progress, float track_width) {
  return track_width * clamped_fraction(progress);
}

}  // namespace kw
