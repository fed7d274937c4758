// Text rules in one place: UTF-8 decoding (strict and lossy), validation and counting, the
// Unicode upper case and white space the views need, and ASCII case for protocol names.
//
// Which callers need which decoding, and why:
// - strict (`is_valid_utf8`, `decode_code_point`): names that become files. kwpack refuses a
//   client file whose name is not valid UTF-8, and a download names its part file "file" when the
//   destination's name is not: a name that only reads the same after repair would name another
//   file on the player's disk.
// - lossy (`decode_utf8_lossy`): documents fetched over HTTP before JSON reading. One stray byte
//   must not cost the player a whole news feed or manifest; each ill-formed sequence becomes one
//   U+FFFD (the maximal-subpart rule browsers use), so the JSON reader always sees valid text.
// - per code point, leaving what does not decode as it is (`to_upper_utf8`,
//   `trim_unicode_space`): texts from the settings file, shown or used as the player typed them;
//   they change only where they decode, and a stray byte is kept rather than replaced.
// - by byte (`count_code_points`, `last_code_points`): widths of text already known to be valid
//   (captions, kwpack's own progress line); continuation bytes take no column.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kw {

// [SECTION] UTF-8

struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;  // bytes of its sequence, 1 to 4
};
// The well-formed sequence starting at text[at] (no overlong forms, no surrogates, nothing above
// U+10FFFF), or nothing when the bytes there do not make one.
std::optional<CodePoint> decode_code_point(std::string_view text, std::size_t at);
bool is_valid_utf8(std::string_view text);
// Each maximal ill-formed subpart becomes one U+FFFD; well-formed text comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);
void append_utf8(std::string& out, char32_t code_point);
// Code points of valid UTF-8 (of other text: its bytes that are not continuation bytes).
std::size_t count_code_points(std::string_view utf8);
// UTF-16 code units of valid UTF-8 (what Windows counts in a name): two for a four-byte
// sequence, one for any other.
std::size_t count_utf16_units(std::string_view utf8);
// The last `count` code points of valid UTF-8 (all of it when it has fewer).
std::string_view last_code_points(std::string_view utf8, std::size_t count);

// [SECTION] Unicode case and space

// Every lower-case letter of the Latin, Latin-1, Latin Extended-A, Greek and Cyrillic blocks as
// its capital, with the full mapping where a letter has one ("ß" -> "SS"); anything else,
// ill-formed bytes included, as it is.
std::string to_upper_utf8(std::string_view text);
// The text without leading and trailing code points of the Unicode White_Space property.
std::string_view trim_unicode_space(std::string_view text);

// [SECTION] ASCII case: URL schemes and percent-escapes, HTTP header names and content codings,
// Windows device names and the path keys of manifest entries, which compare ASCII letters only.

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);
bool equals_ascii_nocase(std::string_view a, std::string_view b);
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix);

}  // namespace kw
