// The block index (its bytes and its bounded reader), the local scan that plans a delta job,
// and the multipart/byteranges reader fed any split of its bytes.
#include "updater/block_index.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/testdata.hpp"
#include "updater/delta_plan.hpp"
#include "updater/range_fetch.hpp"

namespace kw {
namespace {

// Short name for the block length, 8192 bytes as the expected range header further down shows.
// Most sizes here are written as multiples of it plus a remainder, so that the last block comes
// out shorter than the others.
constexpr std::size_t block = delta_block_size;

// Indexes `bytes` by way of a real file, `new` in `dir`, replacing one left there by an earlier
// call. gtest's ASSERT macros need a void function, so a failure is recorded with EXPECT and an
// empty index goes back to the caller.
BlockIndex index_of(const std::string& bytes, const test::TempDir& dir) {
  test::write_file(dir / "new", bytes);
  auto index = block_index_of_file(dir / "new");
  EXPECT_TRUE(index) << index.error();
  return index ? std::move(*index) : BlockIndex{};
}

// 3 * 8192 + 100 bytes make three full blocks and a fourth of 100 bytes. The serialised index must
// have exactly the length computed from file size, block size and checksum width. The weak
// checksum of block 1 is also computed straight from bytes 8192 to 16383, so the index is not
// merely compared with itself.
TEST(BlockIndex, BytesReadBackAndLengthFollowsFromTheHeader) {
  test::TempDir dir;
  const std::string bytes = test::patterned_bytes(3 * block + 100, 1);
  const BlockIndex index = index_of(bytes, dir);
  ASSERT_EQ(index.block_count(), 4u);
  EXPECT_EQ(index.block_length(3), 100u);
  const std::string written = block_index_bytes(index);
  EXPECT_EQ(index.strong_bytes, 4);
  EXPECT_EQ(written.size(), block_index_length(bytes.size(), block, index.strong_bytes));
  auto read = parse_block_index(written, bytes.size());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->weak, index.weak);
  EXPECT_EQ(read->strong, index.strong);
  EXPECT_EQ(index.weak[1],
            weak_checksum(reinterpret_cast<const unsigned char*>(bytes.data()) + block, block));
}

// With 8192-byte blocks the four sizes are 128, 38400, 262144 and 8388608 blocks. The width stays
// at 4 bytes for the first two, then takes 5 and 6.
TEST(BlockIndex, StrongChecksumGrowsWithTheFile) {
  EXPECT_EQ(strong_bytes_for(1 << 20, block), 4);
  EXPECT_EQ(strong_bytes_for(300ull << 20, block), 4);
  EXPECT_EQ(strong_bytes_for(2ull << 30, block), 5);
  EXPECT_EQ(strong_bytes_for(64ull << 30, block), 6);
}

TEST(BlockIndex, RefusesAnythingButExactlyTheFormat) {
  test::TempDir dir;
  const std::string bytes = test::patterned_bytes(2 * block + 5, 2);
  const std::string good = block_index_bytes(index_of(bytes, dir));
  // Returns a copy of the good index with a single byte replaced, so each case built with it
  // departs from the format in one place only.
  const auto with = [&](std::size_t at, char value) {
    std::string changed = good;
    changed[at] = value;
    return changed;
  };
  // The error log shows the text after "delta: индекс: ", so it is the player's language.
  struct Case {
    const char* what;
    std::string index;
    // The length the caller expects of the finished file, which the parser compares with the one
    // in the header.
    std::uint64_t file_size;
    std::string text;
  };
  const std::string file_size = std::to_string(bytes.size());
  // The block size is stored low byte first from offset 8, so byte 9 counts in units of 256: 0x21
  // gives 33 * 256 = 8448, and 1 gives 256, a power of two that is refused all the same.
  const Case cases[] = {
      {"empty", "", bytes.size(), "короче заголовка"},
      {"header only, cut", good.substr(0, 20), bytes.size(), "короче заголовка"},
      {"magic", with(0, 'X'), bytes.size(), "не индекс блоков"},
      {"version", with(4, 2), bytes.size(), "версия 2"},
      {"strong bytes 3", with(5, 3), bytes.size(), "длина контрольной суммы 3"},
      {"strong bytes 9", with(5, 9), bytes.size(), "длина контрольной суммы 9"},
      {"reserved", with(6, 1), bytes.size(), "неверный заголовок"},
      {"block size not a power of two", with(9, 0x21), bytes.size(), "размер блока 8448"},
      {"block size 256", with(9, 1), bytes.size(), "размер блока 256"},
      {"another file's size", good, bytes.size() + 1,
       "размер файла " + file_size + " вместо " + std::to_string(bytes.size() + 1)},
      {"one byte short", good.substr(0, good.size() - 1), bytes.size(), "неверная длина"},
      {"one byte more", good + "x", bytes.size(), "неверная длина"},
  };
  for (const Case& c : cases) {
    const Result<BlockIndex> read = parse_block_index(c.index, c.file_size);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error(), c.text) << c.what;
  }
  // A header claiming a huge file is refused by its length, before anything is allocated.
  std::string huge = good;
  // Bytes 16 to 23 hold the file size. With all of them 0xFF it equals the UINT64_MAX passed
  // below, so the comparison of the two sizes cannot be what refuses this header.
  for (int i = 0; i < 8; ++i) huge[16 + i] = static_cast<char>(0xFF);
  EXPECT_FALSE(parse_block_index(huge, UINT64_MAX));
}

// The blocks of a new file that the plan finds in the old one.
std::vector<bool> found(const std::string& old_bytes, const std::string& new_bytes,
                        std::vector<ByteRange>* ranges = nullptr) {
  test::TempDir dir;
  const BlockIndex index = index_of(new_bytes, dir);
  test::write_file(dir / "old", old_bytes);
  // The plan reads the old file from disk, so both files must be written before this call and
  // `dir` must outlive it.
  auto plan = plan_delta(index, dir.path(), dir / "old");
  EXPECT_TRUE(plan) << plan.error();
  if (!plan) return {};
  std::vector<bool> local;
  for (std::size_t i = 0; i < index.block_count(); ++i) {
    // `source` has one entry per block of the new file: the offset in the old file where the same
    // bytes lie, or `no_local_block` when they must be fetched.
    local.push_back(plan->source[i] != no_local_block);
    if (local.back()) {
      // Every block claimed holds exactly the new file's bytes there.
      EXPECT_EQ(old_bytes.substr(plan->source[i], index.block_length(i)),
                new_bytes.substr(index.block_offset(i), index.block_length(i)))
          << "block " << i;
    }
  }
  if (ranges) *ranges = ranges_to_fetch(index, *plan);
  return local;
}

TEST(DeltaPlan, FindsBlocksWhereverTheyMoved) {
  const std::string base = test::patterned_bytes(8 * block + 300, 3);
  const std::string fresh = test::patterned_bytes(2 * block, 4);
  std::string rewritten = base;  // block 2 rewritten in place
  rewritten.replace(2 * block, block, fresh.substr(0, block));
  std::string inserted = base;  // 100 bytes inserted into block 3: every later block moves
  // Block 4 of the new file then starts at old offset 4 * 8192 - 100, which is no multiple of the
  // block size: the scan has to match at any byte offset.
  inserted.insert(3 * block + 10, fresh.substr(0, 100));
  const std::string appended = base + fresh;
  std::string swapped = base;  // blocks 1 and 5 traded places
  swapped.replace(block, block, base.substr(5 * block, block));
  swapped.replace(5 * block, block, base.substr(block, block));
  const std::string zeros(4 * block, '\0');  // the same block many times

  struct Case {
    const char* what;
    std::string old_bytes, new_bytes;
    std::vector<bool> local;
  };
  // Flags follow the new file's blocks. In "appended", block 8 mixes the last 300 old bytes with
  // new ones, so it is missing along with the two after it. In "cut at the end", the 300-byte last
  // block is found in the middle of a longer old file. In the last case one old block serves all
  // four new ones.
  const Case cases[] = {
      {"unchanged", base, base, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"rewritten in place", base, rewritten, {1, 1, 0, 1, 1, 1, 1, 1, 1}},
      {"back from a rewrite (the repair)", rewritten, base, {1, 1, 0, 1, 1, 1, 1, 1, 1}},
      {"bytes inserted", base, inserted, {1, 1, 1, 0, 1, 1, 1, 1, 1}},
      {"appended", base, appended, {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0}},
      {"cut at the end", appended, base, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"blocks moved", base, swapped, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"all new", fresh, base, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"old file shorter than a block", base.substr(0, 100), base, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"one block many times", zeros.substr(0, block), zeros, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.old_bytes, c.new_bytes), c.local) << c.what;
}

TEST(DeltaPlan, NeighbouringMissingBlocksAreOneRange) {
  const std::string base = test::patterned_bytes(6 * block, 5);
  std::string changed = base;
  // Flipping one bit is enough to make a block missing. Blocks 1 and 2 touch and block 4 stands
  // alone, hence two ranges.
  for (std::size_t b : {1, 2, 4}) changed[b * block + 7] ^= 1;
  std::vector<ByteRange> ranges;
  found(base, changed, &ranges);
  EXPECT_EQ(ranges, (std::vector<ByteRange>{{block, 3 * block}, {4 * block, 5 * block}}));
  // A ByteRange excludes its end while the HTTP header includes it: {8192, 24576} becomes
  // 8192-24575.
  EXPECT_EQ(range_header(ranges), "bytes=8192-24575,32768-40959");
}

// Collects what the multipart reader hands over.
class Collected final : public RangeSink {
 public:
  Result<void> range_data(std::uint64_t offset, const char* data, std::size_t size) override {
    // A call that continues where the previous one stopped extends the same piece, so the result
    // does not depend on how the body was split. A jump in offset opens a new piece.
    if (offset != next_) pieces.emplace_back();
    if (pieces.empty()) pieces.emplace_back();
    pieces.back().append(data, size);
    next_ = offset + size;
    return {};
  }
  std::vector<std::string> pieces;

 private:
  // Starts at a value no offset in these tests has, so the first call opens a piece even at offset
  // 0.
  std::uint64_t next_ = UINT64_MAX;
};

// One body part with boundary "B" of a 100-byte file. `range` is written as in HTTP, last byte
// included. The leading line break belongs to the delimiter, not to the data before it.
std::string part(const std::string& range, const std::string& data) {
  return "\r\n--B\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " + range +
         "/100\r\n\r\n" + data;
}

TEST(MultipartRanges, ReadsExactlyTheRangesAskedForInAnySplit) {
  const std::vector<ByteRange> ranges{{0, 3}, {10, 12}};
  const std::string body = part("0-2", "abc") + part("10-11", "xy") + "\r\n--B--\r\n";
  // One byte at a time cuts every delimiter and header line at every position, 7 cuts them at
  // shifting places, and the last size feeds the whole body at once.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, body.size()}) {
    Collected sink;
    MultipartRanges reader("B", ranges, 100, sink);
    for (std::size_t at = 0; at < body.size(); at += piece) {
      const std::size_t n = std::min(piece, body.size() - at);
      ASSERT_TRUE(reader.feed(body.data() + at, n)) << piece;
    }
    // Feeding alone cannot tell that the body stopped too early; only `finish` knows that no more
    // bytes will come.
    EXPECT_TRUE(reader.finish());
    EXPECT_EQ(sink.pieces, (std::vector<std::string>{"abc", "xy"})) << piece;
  }
}

TEST(MultipartRanges, RefusesAnswersThatAreNotTheRangesAsked) {
  const std::vector<ByteRange> ranges{{0, 3}, {10, 12}};
  const std::string end = "\r\n--B--\r\n";
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"another range", part("0-2", "abc") + part("11-12", "xy") + end},
      {"another file size",
       part("0-2", "abc") + "\r\n--B\r\nContent-Range: bytes 10-11/99\r\n\r\nxy" + end},
      {"a part without Content-Range", part("0-2", "abc") + "\r\n--B\r\n\r\nxy" + end},
      {"a range missing", part("0-2", "abc") + end},
      {"a part too many", part("0-2", "abc") + part("10-11", "xy") + part("20-21", "zz") + end},
      {"another boundary",
       part("0-2", "abc") + "\r\n--C\r\nContent-Range: bytes 10-11/100\r\n\r\nxy" + end},
      {"data longer than its range", part("0-2", "abcd") + part("10-11", "xy") + end},
      {"cut off", part("0-2", "abc") + part("10-11", "x")},
      {"no closing delimiter", part("0-2", "abc") + part("10-11", "xy")},
      {"no delimiter at all", std::string(2000, 'a')},
      {"a part head without end", "\r\n--B\r\n" + std::string(2000, 'h')},
      {"data after the end",
       part("0-2", "abc") + part("10-11", "xy") + end + std::string(2000, 'e')},
  };
  for (const Case& c : cases) {
    Collected sink;
    MultipartRanges reader("B", ranges, 100, sink);
    Result<void> fed = reader.feed(c.body.data(), c.body.size());
    // Either step may refuse: a wrong header can fail in `feed`, while a body that is merely cut
    // off shows in `finish`. After a failed `feed`, `finish` is not called. What the sink received
    // is not checked, since data may arrive before the refusal.
    EXPECT_FALSE(fed && reader.finish()) << c.what;
  }
}

// The type matches in any letter case, quotes are removed and later parameters ignored. An empty
// result means no usable boundary.
TEST(MultipartRanges, BoundaryOfTheContentType) {
  EXPECT_EQ(multipart_boundary("multipart/byteranges; boundary=00000000000000000001"),
            "00000000000000000001");
  EXPECT_EQ(multipart_boundary("Multipart/Byteranges; boundary=\"a b\"; x=y"), "a b");
  EXPECT_EQ(multipart_boundary("application/octet-stream"), "");
  EXPECT_EQ(multipart_boundary("multipart/byteranges"), "");
  // MIME allows at most 70 characters in a boundary, so 71 is one too many.
  EXPECT_EQ(multipart_boundary("multipart/byteranges; boundary=" + std::string(71, 'a')), "");
}

}  // namespace
}  // namespace kw
