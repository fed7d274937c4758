// minisign keys and signatures: texts made by libsodium in the tests (both algorithms) and, where
// the minisign tool is installed, by minisign itself; every kind of tampering must be refused.
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/signing.hpp"
#include "support/testdata.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;

// Bytes that are not all alike, so a flipped byte anywhere changes the hash.
std::string pattern(std::size_t size) {
  // The factor 131 is odd, so i * 131 alone takes each of the 256 byte values and then repeats
  // every 256 bytes. The i / 251 term shifts later stretches against that: byte 0 is 0, byte 1 is
  // 131, byte 2 is 262 & 0xFF = 6, and byte 256 is 1 rather than 0 again.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

// Parses the key before the signature and stops at the first failure, passing its text on
// unchanged. The tests compare whole error texts, so nothing may be added to them here.
Result<void> verify_text(const std::string& key_text, const std::string& signature_text,
                         const fs::path& file) {
  auto key = minisign::parse_public_key(key_text);
  if (!key) return Failure{key.error()};
  auto signature = minisign::parse_signature(signature_text);
  if (!signature) return Failure{signature.error()};
  return minisign::verify_file(*key, *signature, file);
}

TEST(Minisign, SignaturesOfBothAlgorithmsVerify) {
  test::TempDir dir;
  // One key serves all sizes and both algorithms, so a failing combination points at the data
  // length or the algorithm, not at the key.
  const auto key = test::make_signing_key();
  // Empty, short, and longer than several 64 KiB reads with a ragged end.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{3 * 65536 + 17}}) {
    for (bool prehashed : {true, false}) {
      const std::string data = pattern(size);
      test::write_file(dir / "file", data);
      auto verified = verify_text(test::public_key_line(key), test::sign_text(key, data, prehashed),
                                  dir / "file");
      EXPECT_TRUE(verified.ok()) << "size " << size << ", prehashed " << prehashed << ": "
                                 << verified.error();
      // Signs again with an explicit trusted comment, to check that parsing alone gives back the
      // comment and the algorithm, without any verification.
      auto signature = minisign::parse_signature(test::sign_text(key, data, prehashed, "file:x"));
      ASSERT_TRUE(signature.ok()) << signature.error();
      EXPECT_EQ(signature->prehashed, prehashed);
      EXPECT_EQ(signature->trusted_comment, "file:x");
    }
  }
}

// Line `index` (from 0) of a signature text replaced.
std::string replace_line(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Each line must end in '\n', the last one too, because start moves to one past the newline
  // found.
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // at() throws for an index past the last line, so a wrong index fails the test instead of
  // writing outside the vector.
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Skips `index` newlines, then takes the text up to the next one, without it. For index 1, start
// is one past the first '\n'. The text must have that many lines.
std::string line_of(const std::string& text, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Each case damages one thing in an otherwise genuine set of key, signature and file, then expects
// one exact error. The exact text matters: a refusal for some other reason would leave the
// intended check untested.
TEST(Minisign, TamperedInputIsRefused) {
  test::TempDir dir;
  const auto key = test::make_signing_key();
  auto other = test::make_signing_key();
  const std::string data = pattern(70000);
  test::write_file(dir / "file", data);

  // A case alters the key or signature text in place through the references, or rewrites the file
  // on disk through its captures. `error` is the whole expected message, not a part of it.
  struct Case {
    const char* name;
    std::function<void(std::string& key_text, std::string& signature_text, bool prehashed)> tamper;
    std::string error;
  };
  // What the authentic trusted comment of the test signatures says was signed.
  const std::string other_bytes =
      "bad signature: it signs other bytes (file kestrelwind, version " + test::raised_version(1) +
      ", signed 2023-11-14 22:13:20 UTC)";
  // The order of arguments matters: first the key that made the signature, then the key it is
  // checked against. The last case swaps the public key instead of the signature, so it passes
  // them the other way round.
  const auto mismatch = [](const test::SigningKey& signer, const test::SigningKey& expected) {
    return "key id mismatch: signed with key " + minisign::key_id_hex(signer.key_id) +
           ", the key is " + minisign::key_id_hex(expected.key_id);
  };
  const std::vector<Case> cases = {
      {"flipped byte in the file",
       [&](std::string&, std::string&, bool) {
         // Works on a copy, since the later cases sign and write `data` again. The signature text
         // stays genuine here, which is why the error can quote its trusted comment.
         std::string flipped = data;
         flipped[40000] = static_cast<char>(flipped[40000] ^ 0x01);
         test::write_file(dir / "file", flipped);
       },
       other_bytes},
      {"signed by another key",
       [&](std::string&, std::string& sig, bool prehashed) {
         sig = test::sign_text(other, data, prehashed);
       },
       mismatch(other, key)},
      {"another key claiming our key id",
       [&](std::string&, std::string& sig, bool prehashed) {
         // Keeps the other pair's secret key but takes our key id, so the id comparison passes and
         // only the signature check can refuse it.
         auto impostor = other;
         impostor.key_id = key.key_id;
         sig = test::sign_text(impostor, data, prehashed);
       },
       "bad trusted comment signature"},
      {"file signature of other bytes, global signature intact",
       [&](std::string&, std::string& sig, bool prehashed) {
         sig = replace_line(sig, 1, line_of(test::sign_text(key, "other bytes", prehashed), 1));
       },
       "bad trusted comment signature"},
      {"trusted comment changed",
       [&](std::string&, std::string& sig, bool) {
         sig = replace_line(sig, 2, "trusted comment: timestamp:1700000001\tfile:kestrelwind");
       },
       "bad trusted comment signature"},
      {"truncated (no global signature)",
       [&](std::string&, std::string& sig, bool) {
         // Searching from size - 2 steps over the final newline and finds the one before the last
         // line. With "a\nb\nc\nd\n" (size 8) the search starts at 6, finds 5 and leaves
         // "a\nb\nc".
         sig = sig.substr(0, sig.rfind('\n', sig.size() - 2));
       },
       "malformed signature"},
      {"signature line cut short",
       [&](std::string&, std::string& sig, bool) {
         // 60 characters are 15 whole base64 groups, so the line still decodes, to 45 bytes. The
         // decoded length has to give it away.
         sig = replace_line(sig, 1, line_of(sig, 1).substr(0, 60));
       },
       "malformed signature"},
      {"not base64",
       [&](std::string&, std::string& sig, bool) {
         // 88 characters is the right length for a 64-byte signature in base64, so only the
         // alphabet is wrong.
         sig = replace_line(sig, 3, std::string(88, '*'));
       },
       "malformed signature"},
      {"untrusted comment line missing its prefix",
       [&](std::string&, std::string& sig, bool) { sig = replace_line(sig, 0, "comment: x"); },
       "malformed signature"},
      {"unknown algorithm",
       [&](std::string&, std::string& sig, bool) {
         // "RW"/"RU" start "Ed"/"ED"; "RX" starts "Et".
         std::string line = line_of(sig, 1);
         // The second character holds the high four bits of the second byte. 'X' turns 0x64 or
         // 0x44 into 0x74 and leaves the length and all later bytes alone.
         line[1] = 'X';
         sig = replace_line(sig, 1, line);
       },
       "unsupported signature algorithm"},
      {"public key of another pair",
       [&](std::string& key_text, std::string&, bool) { key_text = test::public_key_line(other); },
       mismatch(key, other)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool prehashed : {true, false}) {
      // Restores the file for every pass, because the first case leaves a flipped copy under this
      // name.
      test::write_file(dir / "file", data);
      std::string key_text = test::public_key_line(key);
      std::string signature_text = test::sign_text(key, data, prehashed);
      c.tamper(key_text, signature_text, prehashed);
      auto verified = verify_text(key_text, signature_text, dir / "file");
      ASSERT_FALSE(verified.ok()) << "prehashed " << prehashed;
      EXPECT_EQ(verified.error(), c.error) << "prehashed " << prehashed;
    }
  }
}

// Key and signature are genuine, so the failure can only come from reading the file, and the
// system's error must reach the caller.
TEST(Minisign, MissingFileFailsWithItsError) {
  test::TempDir dir;
  const auto key = test::make_signing_key();
  auto verified =
      verify_text(test::public_key_line(key), test::sign_text(key, "x"), dir / "absent");
  ASSERT_FALSE(verified.ok());
  EXPECT_NE(verified.error().find("os error"), std::string::npos) << verified.error();
}

TEST(Minisign, LegacySignaturesStopAtTheSizeLimit) {
  test::TempDir dir;
  const auto key = test::make_signing_key();
  // The limit is inclusive: a file of exactly that size passes and one byte more is refused.
  for (std::uint64_t size : {minisign::legacy_size_limit, minisign::legacy_size_limit + 1}) {
    const std::string data = pattern(static_cast<std::size_t>(size));
    test::write_file(dir / "big", data);
    auto legacy =
        verify_text(test::public_key_line(key), test::sign_text(key, data, false), dir / "big");
    if (size <= minisign::legacy_size_limit) {
      EXPECT_TRUE(legacy.ok()) << size << ": " << legacy.error();
    } else {
      ASSERT_FALSE(legacy.ok()) << size;
      EXPECT_EQ(legacy.error(), "legacy signature over a file larger than 16 MiB");
    }
    // The same file with a prehashed signature must pass at both sizes, which shows that the limit
    // belongs to the legacy algorithm alone.
    auto hashed =
        verify_text(test::public_key_line(key), test::sign_text(key, data, true), dir / "big");
    EXPECT_TRUE(hashed.ok()) << size << ": " << hashed.error();
  }
}

TEST(Minisign, PublicKeyTexts) {
  const auto key = test::make_signing_key();
  const std::string line = test::public_key_line(key);
  // A second well-formed key, so the texts holding two keys are refused for their number and not
  // for a broken line.
  const std::string other = test::public_key_line(test::make_signing_key());
  struct Case {
    std::string text;
    bool ok;
  };
  // Surrounding blanks, a CRLF and one leading comment line are accepted. Dropping four characters
  // or adding "AAAA" takes away or adds a whole base64 group, three bytes, so those two still
  // decode and must fail on length.
  const std::vector<Case> cases = {
      {line, true},
      {"  " + line + "\r\n", true},
      {"untrusted comment: minisign public key 0123\n" + line + "\n", true},
      {"", false},
      {line.substr(0, line.size() - 4), false},
      {line + "AAAA", false},
      {"untrusted comment: a\n" + line + "\n" + other + "\n", false},
      {line + "\n" + other, false},
      {"RX" + line.substr(2), false},  // "Et" instead of "Ed"
  };
  for (const Case& c : cases) {
    auto parsed = minisign::parse_public_key(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << "key text [" << c.text << "]";
    // Branches on what the parser did, not on c.ok, so a wrong outcome is reported above without
    // reading a value or error that is not there.
    if (parsed.ok()) {
      EXPECT_EQ(parsed->key_id, key.key_id) << c.text;
      EXPECT_EQ(parsed->key, key.public_key) << c.text;
    } else {
      EXPECT_EQ(parsed.error(), "malformed public key") << c.text;
    }
  }
}

// ---- the minisign tool ----------------------------------------------------------------------
constexpr const char* minisign_tool = "/usr/bin/minisign";

// True only when the command exits with status 0. Its output is discarded, so a failing test shows
// no message from the tool.
bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The command goes through a shell, and the quotes keep a path with spaces as one argument.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

TEST(Minisign, SignaturesOfTheMinisignToolVerify) {
  if (platform::is_windows || !platform::file_info(minisign_tool))
    GTEST_SKIP() << "no minisign tool here";
  test::TempDir dir;
  const fs::path pub = dir / "key.pub", sec = dir / "key.sec", file = dir / "launcher";
  // -W makes a key without a password; otherwise the tool would stop to ask for one.
  ASSERT_TRUE(run(std::string(minisign_tool) + " -G -W -p " + quoted(pub) + " -s " + quoted(sec)));
  const std::string data = pattern(200000);
  test::write_file(file, data);
  for (bool legacy : {false, true}) {
    const fs::path sig = dir / (legacy ? "legacy.minisig" : "hashed.minisig");
    ASSERT_TRUE(run(std::string(minisign_tool) + " -S" + (legacy ? " -l" : "") + " -s " +
                    quoted(sec) + " -t 'release 0.2.0' -m " + quoted(file) + " -x " + quoted(sig)));
    const std::string signature_text = test::read_file(sig);
    auto parsed = minisign::parse_signature(signature_text);
    ASSERT_TRUE(parsed.ok()) << parsed.error() << "\n" << signature_text;
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "release 0.2.0");
    auto verified = verify_text(test::read_file(pub), signature_text, file);
    EXPECT_TRUE(verified.ok()) << "legacy " << legacy << ": " << verified.error();

    std::string flipped = data;
    // Flips one bit well past the first 64 KiB, so a check that read only the start of the file
    // would miss it.
    flipped[123456] = static_cast<char>(flipped[123456] ^ 0x80);
    // Goes to a separate name, since the second pass signs the untouched file again.
    test::write_file(dir / "flipped", flipped);
    auto refused = verify_text(test::read_file(pub), signature_text, dir / "flipped");
    EXPECT_FALSE(refused.ok()) << "legacy " << legacy;
  }
}

// The test signer must write what minisign itself accepts, or the other tests prove nothing.
TEST(Minisign, TestSignaturesVerifyWithTheMinisignTool) {
  if (platform::is_windows || !platform::file_info(minisign_tool))
    GTEST_SKIP() << "no minisign tool here";
  test::TempDir dir;
  const auto key = test::make_signing_key();
  const std::string data = pattern(100000);
  test::write_file(dir / "launcher", data);
  for (bool prehashed : {true, false}) {
    test::write_file(dir / "launcher.minisig", test::sign_text(key, data, prehashed));
    // -P takes the key itself on the command line, so this also checks that the tool accepts the
    // test's public key line.
    EXPECT_TRUE(run(std::string(minisign_tool) + " -V -q -P " + test::public_key_line(key) +
                    " -m " + quoted(dir / "launcher") + " -x " + quoted(dir / "launcher.minisig")))
        << "prehashed " << prehashed;
  }
}

TEST(Minisign, TrustedCommentFields) {
  // Fields are split at tabs, and a name ends at its first colon, so "file:a:b" gives "a:b". Names
  // must match whole: "v" must not find "version", nor "time" find "timestamp".
  const std::string_view comment = "timestamp:17\tfile:a:b\tversion:\tv:1";
  EXPECT_EQ(minisign::trusted_comment_field(comment, "timestamp"), "17");
  EXPECT_EQ(minisign::trusted_comment_field(comment, "file"), "a:b");
  EXPECT_EQ(minisign::trusted_comment_field(comment, "version"), std::nullopt);  // empty: not given
  EXPECT_EQ(minisign::trusted_comment_field(comment, "v"), "1");
  EXPECT_EQ(minisign::trusted_comment_field(comment, "time"), std::nullopt);
}

}  // namespace
}  // namespace kw
