// SHA-256 of the platform layer against the NIST example vectors (FIPS 180-2 appendix B and the
// SHA-256 "long message" of a million "a"), on both targets: libcrypto on linux, CNG under Wine.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/platform.hpp"

namespace kw {
namespace {

std::string hex(const platform::Sha256Digest& digest) {
  std::string text;
  for (unsigned char byte : digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

struct Vector {
  std::string message;
  std::string digest;
};

TEST(Sha256, NistVectorsWholeAndInPieces) {
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrst"
       "nopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.message.substr(0, 20) + " (" + std::to_string(v.message.size()) + " bytes)");
    platform::Sha256 whole;
    whole.update(v.message.data(), v.message.size());
    EXPECT_EQ(hex(whole.finish()), v.digest);
    // Pieces of odd sizes that straddle the 64-byte blocks give the same digest.
    platform::Sha256 pieces;
    for (std::size_t at = 0, step = 1; at < v.message.size();
         at += step, step = step * 3 % 1000 + 1)
      pieces.update(v.message.data() + at, std::min(step, v.message.size() - at));
    EXPECT_EQ(hex(pieces.finish()), v.digest);
  }
}

TEST(Sha256, FinishStartsAfresh) {
  platform::Sha256 hash;
  hash.update("abc", 3);
  (void)hash.finish();
  hash.update("abc", 3);
  EXPECT_EQ(hex(hash.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  platform::Sha256 moved = std::move(hash);
  EXPECT_EQ(hex(moved.finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace kw
