// The two readers of a delta job's outside bytes: the block index and a multipart/byteranges
// answer. The input's first byte picks the reader (bit 0) and, for the multipart reader, how
// finely the body is cut (the other bits); the rest is the index or the body. An index that is
// read must write back to exactly its bytes; the multipart reader must hand over only bytes of
// the ranges asked for, in order, never more than they hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "updater/block_index.hpp"
#include "updater/range_fetch.hpp"

namespace kw::fuzz {
namespace {

const std::vector<ByteRange> ranges{{0, 3}, {10, 12}, {40, 41}};

class Sink final : public RangeSink {
 public:
  Result<void> range_data(std::uint64_t offset, const char*, std::size_t size) override {
    while (part_ < ranges.size() && offset >= ranges[part_].end) ++part_;
    KW_FUZZ_CHECK(part_ < ranges.size());
    KW_FUZZ_CHECK(offset >= ranges[part_].begin && offset >= next_);
    KW_FUZZ_CHECK(size <= ranges[part_].end - offset);
    next_ = offset + size;
    return {};
  }

 private:
  std::size_t part_ = 0;
  std::uint64_t next_ = 0;
};

void index(std::string_view bytes) {
  // The file size the header claims, so that the reader gets past its first check.
  std::uint64_t file_size = 0;
  for (std::size_t i = 0; i < 8 && 16 + i < bytes.size(); ++i)
    file_size |= std::uint64_t{static_cast<unsigned char>(bytes[16 + i])} << (8 * i);
  const Result<BlockIndex> read = parse_block_index(bytes, file_size);
  if (!read) return;
  KW_FUZZ_CHECK(block_index_bytes(*read) == bytes);
}

void multipart(std::string_view body, std::size_t piece) {
  Sink sink;
  MultipartRanges reader("B", ranges, 100, sink);
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::size_t n = piece < body.size() - at ? piece : body.size() - at;
    if (!reader.feed(body.data() + at, n)) return;
  }
  (void)reader.finish();
}

}  // namespace
}  // namespace kw::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = kw::fuzz::as_text(data + 1, size - 1);
  if ((data[0] & 1) == 0)
    kw::fuzz::index(rest);
  else
    kw::fuzz::multipart(rest, 1 + (data[0] >> 1));
  return 0;
}
