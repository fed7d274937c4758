// The text rules: strict and lossy UTF-8 over one table of byte strings, counting, upper case
// for the heading, Unicode white space, ASCII case.
#include "updater/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kw {
namespace {

std::string fffd(int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += "\xEF\xBF\xBD";
  return text;
}

TEST(Utf8, StrictAndLossyDecodingAgreeOnWhatIsWellFormed) {
  struct Case {
    std::string bytes;
    std::string lossy;  // the strict reading accepts exactly the bytes lossy decoding keeps
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\x80", fffd(1)},
      {"\xC0\xAF", fffd(2)},          // overlong lead, then a lone continuation
      {"\xE0\x80\x80", fffd(3)},      // overlong three-byte form
      {"\xED\xA0\x80", fffd(3)},      // a surrogate
      {"\xF4\x90\x80\x80", fffd(4)},  // above U+10FFFF
      {"\xF5\xFF", fffd(2)},
      {"\xE2\x82", fffd(1)},         // cut short at the end
      {"\xE2\x82x", fffd(1) + "x"},  // cut short by an ASCII byte
      {"\xF0\x9F\x98\xC3\xA9", fffd(1) + "\xC3\xA9"},
      // Unicode's example of maximal subparts (Table 3-8).
      {"a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       std::string("a") + fffd(3) + "b" + fffd(1) + "c" + fffd(2) + "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.lossy == c.bytes);
  }
}

TEST(Utf8, DecodesOneCodePointAtATime) {
  const std::string text = "a\xD0\x81\xE2\x82\xAC\xF0\x9F\x98\x80\xC0";
  std::vector<std::pair<char32_t, std::size_t>> seen;
  std::size_t at = 0;
  while (const auto cp = decode_code_point(text, at)) {
    seen.emplace_back(cp->value, cp->length);
    at += cp->length;
  }
  EXPECT_EQ(seen, (std::vector<std::pair<char32_t, std::size_t>>{
                      {U'a', 1}, {0x0401, 2}, {0x20AC, 3}, {0x1F600, 4}}));
  EXPECT_EQ(at, text.size() - 1);  // stopped at the stray C0
  EXPECT_FALSE(decode_code_point(text, text.size()));

  std::string encoded;
  for (const auto& [value, length] : seen) append_utf8(encoded, value);
  EXPECT_EQ(encoded, text.substr(0, at));
}

TEST(Utf8, CountsCodePointsAndUtf16Units) {
  struct Case {
    std::string text;
    std::size_t code_points, utf16_units;
    std::string last_two;
  };
  const std::vector<Case> cases = {
      {"", 0, 0, ""},
      {"abc", 3, 3, "bc"},
      {"ПРОВЕРИТЬ", 9, 9, "ТЬ"},
      {"x\xF0\x9F\x98\x80", 2, 3, "x\xF0\x9F\x98\x80"},
      {"€", 1, 1, "€"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(count_code_points(c.text), c.code_points);
    EXPECT_EQ(count_utf16_units(c.text), c.utf16_units);
    EXPECT_EQ(last_code_points(c.text, 2), c.last_two);
  }
}

TEST(UnicodeCase, UpperCaseCoversLatinGreekAndCyrillic) {
  struct Case {
    const char* text;
    const char* upper;
  };
  const std::vector<Case> cases = {
      {"kestrelwind тест ёж", "KESTRELWIND ТЕСТ ЁЖ"},
      {"Ёлка и щука: эхо, ъ, ь", "ЁЛКА И ЩУКА: ЭХО, Ъ, Ь"},
      {"ђ є ї ў џ ґ ӏ ӂ", "Ђ Є Ї Ў Џ Ґ Ӏ Ӂ"},
      {"straße", "STRASSE"},
      {"àéîõü ÿ çñ ø þ µ", "ÀÉÎÕÜ Ÿ ÇÑ Ø Þ Μ"},
      {"ā ę ł ő ž ŉ ı ſ", "Ā Ę Ł Ő Ž ʼN I S"},
      {"αβγ ς ά ώ ΐ", "ΑΒΓ Σ Ά Ώ \u0399\u0308\u0301"},
      {"KESTRELWIND 2 «Ё» — …", "KESTRELWIND 2 «Ё» — …"},
      {"", ""},
      {"bad \xFF byte", "BAD \xFF BYTE"},
      {"overlong \xC0\xB1 kept", "OVERLONG \xC0\xB1 KEPT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_upper_utf8(c.text), c.upper);
  }
}

TEST(UnicodeSpace, TrimsWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string text, trimmed;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xC2\xA0"
       "C:\\Игры\\Kestrelwind\xE3\x80\x80",
       "C:\\Игры\\Kestrelwind"},  // NBSP, ideographic space
      {"\xE2\x80\xAF"
       "a b\xE2\x80\xA8",
       "a b"},  // U+202F, U+2028
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},                 // zero width space is not white space
      {"a \xFF", "a \xFF"},  // a stray byte ends the trimming
      {"\x80 a", "\x80 a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(trim_unicode_space(c.text), c.trimmed);
  }
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(to_lower_ascii("Content-Encoding: GZIP Ё"), "content-encoding: gzip Ё");
  EXPECT_EQ(to_upper_ascii("com1.txt ё"), "COM1.TXT ё");
  EXPECT_TRUE(equals_ascii_nocase("Content-Range", "content-RANGE"));
  EXPECT_FALSE(equals_ascii_nocase("Content-Range", "Content-Rang"));
  EXPECT_FALSE(equals_ascii_nocase("Ё", "ё"));
  EXPECT_TRUE(starts_with_ascii_nocase("HTTPS://x", "https://"));
  EXPECT_FALSE(starts_with_ascii_nocase("http", "https://"));
}

}  // namespace
}  // namespace kw
