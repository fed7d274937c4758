// The strict JSON reader: the external parsing suite, the rules every document shares (depth,
// duplicate keys, trailing text, positions in fault texts) and the walkers' field rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/testdata.hpp"
#include "updater/json_reader.hpp"

namespace kw {
namespace {

// A test document that uses every kind of field the walkers offer.
struct Item {
  // Required: read_item fetches it with require, so a record without it faults, and a null faults
  // too because the target is a plain string.
  std::string r;
  // Stays empty for an absent key as well as for null; describe prints both as "-".
  std::optional<std::uint64_t> n;
};
struct Sample {
  std::optional<std::uint64_t> n;
  // Optional, so null is accepted here and reads like an absent key. The plain strings below
  // refuse null with "expected a string".
  std::optional<std::string> s;
  std::string t = "default";
  std::string body;
  // Starts with one element so that the output shows whether the array was read: an absent "items"
  // leaves keep/-, while a present one replaces it, even when empty (items=[]).
  std::vector<Item> items{{"keep", std::nullopt}};
};

// Passed to the field call in read_sample, which runs it on the elements of "items". An element
// may be an object, read by key, or an array, read by position.
void read_item(json::Value value, Item& item) {
  json::read_record(value, "item", [&](json::ObjectReader& r) {
    // The order of these two calls is the position order for array elements: ["b", 2] gives r = b
    // and n = 2. Two calls also mean that a third element is a fault. Swapping them would change
    // what positional records mean.
    r.require("r", item.r);
    r.field("n", item.n);
  });
}

std::string describe(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : "-"; }

// "ok n=… s=… t=… body=… items=[r/n,…]" or "fault <text>".
std::string read_sample(std::string_view text) {
  Sample sample;
  // The callback fills sample while the document is walked. On a fault sample may be half filled,
  // so the text built from it is used only after the check on read.
  Result<void> read = json::read_document(text, [&](json::Value root) {
    json::read_object(root, "sample", [&](json::ObjectReader& r) {
      r.field("n", sample.n);
      r.field("s", sample.s);
      r.field("t", sample.t);
      // Three keys share one target. One of them may be given; two in the same object are a fault,
      // even though the keys differ.
      r.field({"body", "text", "excerpt"}, sample.body);
      r.field("items", sample.items, read_item);
    });
  });
  if (!read) return "fault " + read.error();
  std::string out = "ok n=" + describe(sample.n) + " s=" + (sample.s ? *sample.s : "-") +
                    " t=" + sample.t + " body=" + sample.body + " items=[";
  for (const Item& item : sample.items) out += item.r + "/" + describe(item.n) + ",";
  return out + "]";
}

// Gives well-formed text whose innermost array is empty: depth 2 gives [[]]. The number of levels
// equals depth, which the limits below rely on.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

struct Case {
  std::string text;
  std::string expected;
};

// Uses EXPECT, not ASSERT, so one wrong case does not hide the ones after it; the input is printed
// because a table row has no name.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(read_sample(c.text), c.expected) << "input: " << c.text;
}

// What read_sample prints when no field of the sample was set. Cases whose content is skipped or
// null expect it, which also shows that skipping left the targets alone.
const std::string defaults = "ok n=- s=- t=default body= items=[keep/-,]";

TEST(JsonReader, ParsingSuite) {
  const std::filesystem::path dir = test::testdata_dir() / "json-test-suite" / "test_parsing";
  // The suite is separate test data, so a checkout without it skips this test and does not fail
  // it.
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << test::missing_testdata(dir);
  std::size_t accepted = 0, rejected = 0, implementation_defined = 0, implementation_accepted = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    const std::string name = platform::path_to_utf8(file.path().filename());
    const std::string text = test::read_file(file.path());
    const bool valid = json::is_valid_json(text);
    // The strict reader must agree on syntax and never crash, whatever the file holds.
    const Result<void> strict = json::read_document(text, [](json::Value) {});
    // The file name's prefix gives the expected verdict: y_ must be accepted, n_ must be refused,
    // and i_ may go either way.
    if (name.starts_with("y_")) {
      ++accepted;
      EXPECT_TRUE(valid) << name;
      // Valid syntax may still be refused by the strict reader, but here only for a repeated key;
      // a refusal for another reason lacks this text and fails.
      if (!strict) {
        EXPECT_NE(strict.error().find(" given twice at line "), std::string::npos) << name;
      }
    } else if (name.starts_with("n_")) {
      ++rejected;
      EXPECT_FALSE(valid) << name;
      // An assertion, because the checks below read strict.error(), which exists only when the
      // read failed.
      ASSERT_FALSE(strict) << name;
      // Fault texts go to a status line: short, ASCII, with no echo of the input bytes.
      EXPECT_NE(strict.error().find(" at line "), std::string::npos) << name;
      EXPECT_EQ(strict.error().find("last read"), std::string::npos) << name;
      EXPECT_LT(strict.error().size(), 160u) << name << ": " << strict.error();
      // Bytes from 0x80 up fail this test whether char is signed or not: signed they are negative
      // and fall below 0x20, unsigned they are not below 0x7F.
      for (char c : strict.error())
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << name << ": " << strict.error();
    } else if (name.starts_with("i_")) {
      // Either verdict is right for these, so they are only counted. The strict read above still
      // ran on them, which covers the rule that it must not crash.
      ++implementation_defined;
      if (valid) ++implementation_accepted;
    }
  }
  std::printf(
      "JSON parsing suite: %zu y_ accepted, %zu n_ rejected, %zu i_ walked (%zu accepted)\n",
      accepted, rejected, implementation_defined, implementation_accepted);
  // Without these two checks an empty folder, or one with other names in it, would pass with
  // nothing compared.
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(rejected, 0u);
}

// The syntax check has no depth limit and accepts all 100000 levels, while the strict reader stops
// at the 128th bracket. That bracket is the 128th character, hence column 128. The unclosed text
// is refused by the syntax check for its missing ends, not for its depth.
TEST(JsonReader, DeepInputIsRejectedWithoutRecursion) {
  const std::string deep = nested_arrays(100000);
  EXPECT_TRUE(json::is_valid_json(deep));
  const Result<void> strict = json::read_document(deep, [](json::Value) {});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), "nesting deeper than 127 levels at line 1, column 128");
  EXPECT_FALSE(json::is_valid_json(std::string(100000, '[')));
}

// The arrays in the second case start at column 10 as level 2, so level 128 is at column 10 + 126
// = 136. In the mixed cases four more brackets precede "b", so the arrays start at column 24 as
// level 6: 122 of them reach level 127, and the 123rd is refused at column 24 + 122 = 146.
TEST(JsonReader, DepthCountsEveryLevelAlsoInSkippedValues) {
  // The sample object is level 1, so a skipped value may nest 126 more.
  expect_cases({
      {R"({"skip": )" + nested_arrays(126) + "}", defaults},
      {R"({"skip": )" + nested_arrays(127) + "}",
       "fault nesting deeper than 127 levels at line 1, column 136"},
      {R"({"skip": [{"a": [{"b": )" + nested_arrays(122) + "}]}]}", defaults},
      {R"({"skip": [{"a": [{"b": )" + nested_arrays(123) + "}]}]}",
       "fault nesting deeper than 127 levels at line 1, column 146"},
  });
  // The same limit with no object around it: 127 arrays are exactly the deepest document that
  // reads.
  EXPECT_TRUE(json::read_document(nested_arrays(127), [](json::Value) {}));
}

// Bounds on what a document may hold, whatever its shape, so that reading one costs memory in
// proportion to the values it really holds.
TEST(JsonReader, AtMostAMillionValuesAnd65536DistinctKeys) {
  struct Bound {
    const char* what;
    std::string text;
    std::string fault;  // empty: read
  };
  const auto zeros = [](std::size_t count) {  // one array of `count` values: count + 1 in all
    // The first value is written without a comma, so count must be at least 1 for the length to be
    // right.
    std::string text = "[0";
    for (std::size_t i = 1; i < count; ++i) text += ",0";
    return text + "]";
  };
  // Builds one flat object with the keys k0, k1 and so on, so the count of distinct keys equals
  // count and no key repeats.
  const auto keys = [](std::size_t count) {
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i)
      text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return text + "}";
  };
  // The array itself is a value, so 999999 zeros make a million. With one zero more, the millionth
  // zero is one too many, and the nth zero stands at column 2n. For the keys, entry i takes 6
  // characters plus its digits: the first 65536 take 393216 + 316570 = 709786, then comes a comma,
  // and the refused key opens at column 709788.
  const std::vector<Bound> cases = {
      {"a million values", zeros(999999), ""},
      {"one more", zeros(1000000), "more than 1000000 values at line 1, column 2000000"},
      {"65536 distinct keys", keys(65536), ""},
      {"one more key", keys(65537), "more than 65536 distinct keys at line 1, column 709788"},
  };
  for (const Bound& c : cases) {
    // The case is named by what, since printing its text would put up to two million characters
    // into a failure message.
    SCOPED_TRACE(c.what);
    const Result<void> read = json::read_document(c.text, [](json::Value) {});
    // A successful read is turned into the empty string, so one comparison covers both outcomes
    // and shows an unexpected fault text in full.
    EXPECT_EQ(read ? std::string() : read.error(), c.fault);
  }
}

// The position is that of the second key's opening quote, not of its value. Keys are compared
// within one object only: siblings, or an outer and an inner object, may share them. The rule also
// holds inside values that the walker skips.
TEST(JsonReader, KeyGivenTwiceInAnyObjectRejects) {
  expect_cases({
      {R"({"n": 1, "n": 2})", R"(fault "n" given twice at line 1, column 10)"},
      {R"({"skip": {"a": 1, "a": [1]}})", R"(fault "a" given twice at line 1, column 19)"},
      {R"({"skip": [{"a": 1}, {"a": 1}]})", defaults},
      {R"({"a": {"a": 1}, "b": {"a": 2}})", defaults},
      // The outer object's keys are remembered across an inner object that reuses them.
      {R"({"a": 1, "o": {"a": 2, "o": 3}, "a": 3})",
       R"(fault "a" given twice at line 1, column 33)"},
      {R"({"o": {"a": 2}, "a": 3, "p": {"a": 1, "o": {"a": 4}}})", defaults},
      // Keys compare after decoding, exactly.
      {R"({"\u006e": 1, "n": 2})", R"(fault "n" given twice at line 1, column 15)"},
      {R"({"N": 1, "n ": 2, "n": 3})", "ok n=3 s=- t=default body= items=[keep/-,]"},
      {"{\"k\\u0001\\\"\": 1, \"k\\u0001\\\"\": 2}",
       R"(fault "k\u0001\"" given twice at line 1, column 18)"},
  });
}

// 18446744073709551615 is the largest 64-bit value and one more is refused, not wrapped.
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so reading it exactly shows that no
// double is involved. Whole numbers written as 1.0, 1e3 or -0 are refused for their spelling.
TEST(JsonReader, UnsignedIntegersComeFromTheNumbersText) {
  expect_cases({
      {R"({"n": 0})", "ok n=0 s=- t=default body= items=[keep/-,]"},
      {R"({"n": 18446744073709551615})",
       "ok n=18446744073709551615 s=- t=default body= items=[keep/-,]"},
      {R"({"n": 9007199254740993})", "ok n=9007199254740993 s=- t=default body= items=[keep/-,]"},
      {R"({"n": null})", defaults},
      {R"({"n": 18446744073709551616})",
       R"(fault "n": expected an unsigned integer at line 1, column 7)"},
      {R"({"n": 99999999999999999999})",
       R"(fault "n": expected an unsigned integer at line 1, column 7)"},
      {R"({"n": -1})", R"(fault "n": expected an unsigned integer at line 1, column 7)"},
      {R"({"n": -0})", R"(fault "n": expected an unsigned integer at line 1, column 7)"},
      {R"({"n": 1.0})", R"(fault "n": expected an unsigned integer at line 1, column 7)"},
      {R"({"n": 1e3})", R"(fault "n": expected an unsigned integer at line 1, column 7)"},
      {R"({"n": 1E+3})", R"(fault "n": expected an unsigned integer at line 1, column 7)"},
      {R"({"n": "1"})", R"(fault "n": expected an unsigned integer at line 1, column 7)"},
      {R"({"n": true})", R"(fault "n": expected an unsigned integer at line 1, column 7)"},
      {R"({"n": [1]})", R"(fault "n": expected an unsigned integer at line 1, column 7)"},
  });
}

// A leading byte order mark is accepted. The texts that hold a NUL are built with an explicit
// length, because a plain literal would end at the NUL and the case would test something else. For
// empty input the position is the place where a value should have begun.
TEST(JsonReader, OnlyWhitespaceMayFollowTheValue) {
  expect_cases({
      {"{} \t\r\n ", defaults},
      {"\xEF\xBB\xBF{}", defaults},
      {"{} x", "fault invalid literal; expected end of input at line 1, column 4"},
      {"{}{}", "fault unexpected '{'; expected end of input at line 1, column 3"},
      {"{}\n  1", "fault unexpected number literal; expected end of input at line 2, column 3"},
      {std::string("{}\0", 3), "fault NUL byte at line 1, column 3"},
      {std::string("{\"s\": \"a\0\"}", 11), "fault NUL byte at line 1, column 9"},
      {"", "fault unexpected end of input; expected '[', '{', or a literal at line 1, column 1"},
      {"  \n ",
       "fault unexpected end of input; expected '[', '{', or a literal at line 2, column 2"},
      {"{\"n\": 1,}", "fault unexpected '}'; expected string literal at line 1, column 9"},
      {"{\"s\": \"\xFF\"}", "fault invalid string: ill-formed UTF-8 byte at line 1, column 8"},
  });
}

// In the Cyrillic case five two-byte letters precede the number: it is character 20 but byte 25. A
// CR LF pair counts as one line break, and a missing field is reported at the opening bracket of
// its record.
TEST(JsonReader, FaultsNameTheLineAndColumnOfTheValue) {
  expect_cases({
      {"{\n  \"t\": \"x\",\n  \"n\": \"12\"\n}",
       R"(fault "n": expected an unsigned integer at line 3, column 8)"},
      // Columns count characters, not bytes.
      {"{\"тема\": \"Ж\", \"n\": -1}",
       R"(fault "n": expected an unsigned integer at line 1, column 20)"},
      {"{\r\n\"items\": [\r\n  {\"n\": 1}]}", R"(fault missing "r" at line 3, column 3)"},
      {"[1]", "fault sample: expected an object at line 1, column 1"},
      {"  \"x\"", "fault sample: expected an object at line 1, column 3"},
      // The first fault met ends the read.
      {R"({"n": -1, "s": 5})", R"(fault "n": expected an unsigned integer at line 1, column 7)"},
  });
}

// An escaped surrogate pair becomes one character, and an empty string replaces the default of
// "t", so empty is not treated as absent.
TEST(JsonReader, StringsAreDecodedAndTypesAreExact) {
  expect_cases({
      {R"({"s": "a\"b\\c\/\u0416\ud83d\ude00\n", "t": ""})",
       "ok n=- s=a\"b\\c/Ж😀\n t= body= items=[keep/-,]"},
      {R"({"t": "plain", "s": "x\ty", "z": "after", "n": 7})",
       "ok n=7 s=x\ty t=plain body= items=[keep/-,]"},
      {R"({"s": null, "t": "Ж"})", "ok n=- s=- t=Ж body= items=[keep/-,]"},
      {R"({"t": null})", R"(fault "t": expected a string at line 1, column 7)"},
      {R"({"t": 1})", R"(fault "t": expected a string at line 1, column 7)"},
      {R"({"s": false})", R"(fault "s": expected a string or null at line 1, column 7)"},
      {R"({"s": {}})", R"(fault "s": expected a string or null at line 1, column 7)"},
      // Unknown keys are skipped whatever they hold; keys match exactly.
      {R"({"S": 1, "extra": {"n": [1, {"t": 2}], "s": null}, "ns": -5, "f": -1.5e300})", defaults},
      // except a number beyond the range of a double, which the parser refuses
      {R"({"skip": [1e999]})", "fault number out of range at line 1, column 11"},
  });
}

// The fault names the later key first and gives the column of its value, unlike a repeated key,
// whose column is that of the key itself.
TEST(JsonReader, SeveralKeysForOneField) {
  expect_cases({
      {R"({"body": "b"})", "ok n=- s=- t=default body=b items=[keep/-,]"},
      {R"({"text": "x"})", "ok n=- s=- t=default body=x items=[keep/-,]"},
      {R"({"excerpt": "e"})", "ok n=- s=- t=default body=e items=[keep/-,]"},
      {R"({"text": "x", "n": 1, "body": "b"})",
       R"(fault "body" given together with "text" at line 1, column 31)"},
      {R"({"excerpt": "e", "text": "x"})",
       R"(fault "text" given together with "excerpt" at line 1, column 26)"},
      {R"({"body": 1})", R"(fault "body": expected a string at line 1, column 10)"},
  });
}

// A short array behaves like an object with keys left out: ["c"] has no n, and [] lacks the
// required r. A missing field is reported at the record, a wrong type at the element, and a
// surplus at the first element too many.
TEST(JsonReader, ArraysOfRecordsByKeyOrByPosition) {
  expect_cases({
      {R"({"items": []})", "ok n=- s=- t=default body= items=[]"},
      {R"({"items": [{"r": "a", "n": 1}, ["b", 2], ["c"], {"r": "d"}, ["e", null]]})",
       "ok n=- s=- t=default body= items=[a/1,b/2,c/-,d/-,e/-,]"},
      {R"({"items": null})", R"(fault "items": expected an array at line 1, column 11)"},
      {R"({"items": {}})", R"(fault "items": expected an array at line 1, column 11)"},
      {R"({"items": ["a"]})", "fault item: expected an object or an array at line 1, column 12"},
      {R"({"items": [[]]})", R"(fault missing "r" at line 1, column 12)"},
      {R"({"items": [{"n": 1}]})", R"(fault missing "r" at line 1, column 12)"},
      {R"({"items": [{"r": null}]})", R"(fault "r": expected a string at line 1, column 18)"},
      {R"({"items": [[null]]})", R"(fault "r": expected a string at line 1, column 13)"},
      {R"({"items": [["a", 1, 2]]})", "fault item: more than 2 elements at line 1, column 21"},
      {R"({"items": [["a", "1"]]})",
       R"(fault "n": expected an unsigned integer at line 1, column 18)"},
  });
}

TEST(JsonReader, LongKeysAreCutInFaultTexts) {
  const std::string key(500, 'k');
  const std::string text = "{\"" + key + "\": 1, \"" + key + "\": 2}";
  const std::string fault = read_sample(text);
  // Sixty bytes of the key are shown, then the ellipsis. The column still counts the whole key: 2
  // characters before it, 500 in it and 6 after it put the second key at column 509.
  EXPECT_EQ(fault, "fault \"" + std::string(60, 'k') + "…\" given twice at line 1, column 509");
  // A cut never splits a character.
  const std::string cyrillic =
      "{\"" + std::string(59, 'k') + "ЖЖ\": 1, \"" + std::string(59, 'k') + "ЖЖ\": 2}";
  // Ж takes two bytes, so 59 + 2 = 61 would pass the limit of 60 and the letter is dropped whole.
  EXPECT_EQ(read_sample(cyrillic),
            "fault \"" + std::string(59, 'k') + "…\" given twice at line 1, column 70");
  // One letter less: 58 + 2 = 60 bytes just fits, so the first Ж is kept and the second is cut.
  const std::string whole =
      "{\"" + std::string(58, 'k') + "ЖЖ\": 1, \"" + std::string(58, 'k') + "ЖЖ\": 2}";
  EXPECT_EQ(read_sample(whole),
            "fault \"" + std::string(58, 'k') + "Ж…\" given twice at line 1, column 69");
}

// Checks syntax alone: repeated keys and 500 levels pass here although read_document refuses both.
TEST(JsonReader, ValidityCheckAllowsWhatTheStrictReaderRefuses) {
  for (const std::string& text : {std::string(R"({"a": 1, "a": 2})"), nested_arrays(500),
                                  std::string("\xEF\xBB\xBF[1]"), std::string(" 1e-999 ")}) {
    EXPECT_TRUE(json::is_valid_json(text)) << "input: " << text;
  }
  // The explicit length 4 keeps the NUL in the text, where it counts as trailing content. A byte
  // order mark with nothing after it is refused because it holds no value.
  for (const std::string& text : {std::string("123\0", 4), std::string("[1] [2]"), std::string(""),
                                  std::string("[1,]"), std::string("\xEF\xBB\xBF")}) {
    EXPECT_FALSE(json::is_valid_json(text)) << "input: " << text;
  }
}

}  // namespace
}  // namespace kw
