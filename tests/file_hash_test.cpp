// Digests of files: the prefix a resume continues is hashed as the bytes it holds, and a file
// that is shorter than the prefix (cut while it was read) is a failure in the player's words.
#include "updater/file_hash.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.hpp"
#include "support/testdata.hpp"

namespace kw {
namespace {

TEST(FileHash, APrefixIsHashedAsItsBytesAndAShorterFileFails) {
  test::TempDir dir;
  const std::string bytes = test::patterned_bytes(3 << 20, 5);  // more than one read
  test::write_file(dir / "part", bytes);
  for (const std::size_t length :
       {std::size_t{0}, std::size_t{1000}, bytes.size() - 1, bytes.size()}) {
    auto file = platform::File::open(dir / "part", platform::File::Mode::read);
    ASSERT_TRUE(file);
    platform::Sha256 hash;
    ASSERT_TRUE(hash_file_prefix(*file, length, hash)) << length;
    EXPECT_EQ(hash.finish(), test::sha256_of(std::string_view(bytes).substr(0, length))) << length;
  }
  auto file = platform::File::open(dir / "part", platform::File::Mode::read);
  ASSERT_TRUE(file);
  platform::Sha256 hash;
  const Result<void> longer = hash_file_prefix(*file, bytes.size() + 1, hash);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), "файл стал короче");
}

}  // namespace
}  // namespace kw
