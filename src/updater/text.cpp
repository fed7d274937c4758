// The text rules (which callers need which is written in text.hpp).
//
// Index of this file:
// [SECTION] UTF-8
// [SECTION] Unicode case and space
// [SECTION] ASCII case
#include "updater/text.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kw {

// [SECTION] UTF-8

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// What a lead byte starts: the number of bytes that follow it, and the range the first of them
// must lie in (narrower after E0, ED, F0 and F4, which is what rules out overlong forms,
// surrogates and code points above U+10FFFF). follow < 0: no sequence starts with this byte.
struct Lead {
  int follow = -1;
  unsigned char low = 0x80, high = 0xBF;
  char32_t bits = 0;
};

Lead lead_of(unsigned char byte) {
  Lead lead;
  if (byte < 0x80) {
    lead.follow = 0;
    lead.bits = byte;
  } else if (byte >= 0xC2 && byte <= 0xDF) {
    lead.follow = 1;
    lead.bits = byte & 0x1F;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    lead.follow = 2;
    lead.bits = byte & 0x0F;
    if (byte == 0xE0) lead.low = 0xA0;   // shorter forms are overlong
    if (byte == 0xED) lead.high = 0x9F;  // no surrogates
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    lead.follow = 3;
    lead.bits = byte & 0x07;
    if (byte == 0xF0) lead.low = 0x90;
    if (byte == 0xF4) lead.high = 0x8F;  // nothing above U+10FFFF
  }
  return lead;
}

// The bytes from `at` that belong to the sequence its lead byte starts, as far as they are
// well-formed: the whole sequence, or its maximal ill-formed subpart (at least the lead byte).
struct Scan {
  std::size_t length = 1;
  bool complete = false;
  char32_t value = 0;
};

Scan scan(std::string_view text, std::size_t at) {
  const Lead lead = lead_of(static_cast<unsigned char>(text[at]));
  Scan s;
  if (lead.follow < 0) return s;
  s.value = lead.bits;
  unsigned char low = lead.low, high = lead.high;
  for (int k = 0; k < lead.follow; ++k) {
    if (at + s.length >= text.size()) return s;
    const auto next = static_cast<unsigned char>(text[at + s.length]);
    if (next < low || next > high) return s;
    s.value = (s.value << 6) | (next & 0x3F);
    low = 0x80;
    high = 0xBF;
    ++s.length;
  }
  s.complete = true;
  return s;
}

}  // namespace

std::optional<CodePoint> decode_code_point(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  const Scan s = scan(text, at);
  if (!s.complete) return std::nullopt;
  return CodePoint{s.value, s.length};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Scan s = scan(text, i);
    if (!s.complete) return false;
    i += s.length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // The byte that broke a sequence is read again as the start of what follows.
    const Scan s = scan(bytes, i);
    if (s.complete)
      out.append(bytes.substr(i, s.length));
    else
      out += replacement;
    i += s.length;
  }
  return out;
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

std::size_t count_code_points(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return !is_continuation(c); }));
}

std::size_t count_utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (char c : utf8) {
    if (!is_continuation(c)) ++units;
    if (static_cast<unsigned char>(c) >= 0xF0) ++units;
  }
  return units;
}

std::string_view last_code_points(std::string_view utf8, std::size_t count) {
  std::size_t start = utf8.size();
  for (std::size_t kept = 0; start > 0 && kept < count;) {
    --start;
    if (!is_continuation(utf8[start])) ++kept;
  }
  return utf8.substr(start);
}

// [SECTION] Unicode case and space
// Upper case from UnicodeData.txt and SpecialCasing.txt for the Latin, Latin-1, Latin
// Extended-A, Greek and Cyrillic blocks.

namespace {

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
    {0x0100, 0x012F},
    {0x0132, 0x0137},
    {0x0139, 0x0148},
    {0x014A, 0x0177},
    {0x0179, 0x017E},
    {0x0370, 0x0373},
    {0x0376, 0x0377},
    {0x03D8, 0x03EF},
    {0x0460, 0x0481},
    {0x048A, 0x04BF},
    {0x04C1, 0x04CE},
    {0x04D0, 0x04FF},
    {0x0500, 0x052F},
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

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string to_upper_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = decode_code_point(text, i);
    if (!cp) {
      out += text[i++];
      continue;
    }
    i += cp->length;
    const auto full = std::find_if(full_mappings.begin(), full_mappings.end(),
                                   [&](const FullMapping& m) { return m.lower == cp->value; });
    if (full != full_mappings.end()) {
      for (char32_t upper : full->upper)
        if (upper != 0) append_utf8(out, upper);
      continue;
    }
    append_utf8(out, simple_upper(cp->value));
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto cp = decode_code_point(text, begin);
    if (!cp || !is_space(cp->value)) break;
    begin += cp->length;
  }
  // Trailing: step back to the lead byte of each last code point.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start]) && end - start < 4) --start;
    const auto cp = decode_code_point(text, start);
    if (!cp || start + cp->length != end || !is_space(cp->value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// [SECTION] ASCII case

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ascii_nocase(text.substr(0, prefix.size()), prefix);
}

}  // namespace kw
