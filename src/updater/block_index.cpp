// The block index: its checksums, its bytes and its bounded reader.
#include "updater/block_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "platform/platform.hpp"

namespace kw {

namespace {

constexpr char magic[4] = {'K', 'W', 'D', 'X'};
constexpr std::uint8_t format_version = 1;
constexpr std::uint32_t min_block_size = 1024, max_block_size = 1 << 20;
// A 2 GB file in blocks of 8 KiB has 262,144; the bound keeps a hostile header from asking for
// gigabytes of checksums while allowing files far larger than any client holds.
constexpr std::uint64_t max_blocks = 1 << 24;

// Starts at the last byte and shifts each earlier one in below it, so neither the machine's byte
// order nor the alignment of p matters: 00 20 00 00 gives 0x2000, or 8192. At most 8 bytes fit;
// more would push the last ones out at the top.
std::uint64_t read_le(const unsigned char* p, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes; i-- > 0;) value = value << 8 | p[i];
  return value;
}

// Bytes of the value above the count asked for are dropped without an error.
void append_le(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

}  // namespace

// The block must start before file_size, or the unsigned subtraction wraps and a full block comes
// back. In a file of 20,000 bytes with blocks of 8192, block 2 starts at 16,384 and is 3616 long.
std::uint32_t BlockIndex::block_length(std::size_t block) const {
  const std::uint64_t offset = block_offset(block);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(block_size, file_size - offset));
}

std::uint32_t weak_checksum(const unsigned char* data, std::size_t size) {
  std::uint32_t weak = 0;
  // The first byte ends up multiplied by the highest power, size - 1, and overflow simply wraps.
  // roll_weak depends on both.
  for (std::size_t i = 0; i < size; ++i) weak = weak * weak_multiplier + data[i];
  return weak;
}

// The power is size, not size - 1, because roll_weak multiplies the old sum once more before it
// takes the leaving byte out.
std::uint32_t weak_power(std::size_t size) {
  std::uint32_t power = 1;
  for (std::size_t i = 0; i < size; ++i) power *= weak_multiplier;
  return power;
}

std::uint64_t strong_checksum(const unsigned char* data, std::size_t size, std::uint8_t bytes) {
  platform::Sha256 hash;
  hash.update(data, size);
  const platform::Sha256Digest digest = hash.finish();
  // The digest's first byte becomes the lowest, so a shorter checksum is the low part of a longer
  // one; block_index_of_file relies on this.
  return read_le(digest.data(), bytes);
}

std::uint8_t strong_bytes_for(std::uint64_t file_size, std::uint32_t block_size) {
  // Weak matches expected: every offset of the old file against every block, one in 2^32 each.
  // A wrong block needs one of them to pass the strong check too.
  const double blocks = static_cast<double>(file_size / block_size + 1);
  // For 2 GiB in 8 KiB blocks this is about 131,072. Divided by 2^32 it is 3e-5, still too many;
  // by 2^40 it is 1.2e-7, so 5 bytes are kept.
  const double weak_matches = static_cast<double>(file_size) * blocks / 4294967296.0;
  std::uint8_t bytes = 4;
  while (bytes < 8 && weak_matches / std::ldexp(1.0, 8 * bytes) > 1e-6) ++bytes;
  return bytes;
}

std::uint64_t block_index_length(std::uint64_t file_size, std::uint32_t block_size,
                                 std::uint8_t strong_bytes) {
  // Counts a short last block without a rounding addition that could overflow. The block size must
  // not be zero.
  const std::uint64_t blocks = file_size / block_size + (file_size % block_size != 0);
  // Zero can't be mistaken for a length, since even an empty file's index has its header.
  if (blocks > max_blocks) return 0;
  return block_index_header_size + blocks * (4 + strong_bytes);
}

Result<BlockIndex> parse_block_index(std::string_view bytes, std::uint64_t file_size) {
  if (bytes.size() < block_index_header_size) return Failure{"короче заголовка"};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (std::memcmp(p, magic, sizeof magic) != 0) return Failure{"не индекс блоков"};
  if (p[4] != format_version) return Failure{"версия " + std::to_string(p[4])};
  BlockIndex index;
  index.strong_bytes = p[5];
  index.block_size = static_cast<std::uint32_t>(read_le(p + 8, 4));
  index.file_size = read_le(p + 16, 8);
  if (read_le(p + 6, 2) != 0 || read_le(p + 12, 4) != 0) return Failure{"неверный заголовок"};
  if (index.strong_bytes < 4 || index.strong_bytes > 8)
    return Failure{"длина контрольной суммы " + std::to_string(index.strong_bytes)};
  // The lower bound also rules out zero, which block_index_length would divide by. A power of two
  // shares no bit with the number below it: 8192 & 8191 is 0, but 12288 & 12287 is 8192.
  if (index.block_size < min_block_size || index.block_size > max_block_size ||
      (index.block_size & (index.block_size - 1)) != 0)
    return Failure{"размер блока " + std::to_string(index.block_size)};
  if (index.file_size != file_size)
    return Failure{"размер файла " + std::to_string(index.file_size) + " вместо " +
                   std::to_string(file_size)};
  const std::uint64_t length =
      block_index_length(index.file_size, index.block_size, index.strong_bytes);
  // Must come before the vectors are sized: the exact match ties their size to bytes really
  // received and keeps the loop below inside them.
  if (length == 0 || bytes.size() != length) return Failure{"неверная длина"};
  const std::size_t blocks = (length - block_index_header_size) / (4 + index.strong_bytes);
  index.weak.resize(blocks);
  index.strong.resize(blocks);
  p += block_index_header_size;
  for (std::size_t i = 0; i < blocks; ++i) {
    index.weak[i] = static_cast<std::uint32_t>(read_le(p, 4));
    index.strong[i] = read_le(p + 4, index.strong_bytes);
    p += 4 + index.strong_bytes;
  }
  return index;
}

// Writes the fields in the order parse_block_index reads them. The count comes from weak, so
// strong must hold as many entries.
std::string block_index_bytes(const BlockIndex& index) {
  std::string out(magic, sizeof magic);
  out += static_cast<char>(format_version);
  out += static_cast<char>(index.strong_bytes);
  append_le(out, 0, 2);
  append_le(out, index.block_size, 4);
  append_le(out, 0, 4);
  append_le(out, index.file_size, 8);
  out.reserve(out.size() + index.block_count() * (4 + index.strong_bytes));
  for (std::size_t i = 0; i < index.block_count(); ++i) {
    append_le(out, index.weak[i], 4);
    append_le(out, index.strong[i], index.strong_bytes);
  }
  return out;
}

Result<BlockIndex> block_index_of_file(const std::filesystem::path& path) {
  Result<platform::File> file = platform::File::open(path, platform::File::Mode::read);
  if (!file) return Failure{file.error()};
  BlockIndex index;
  // Whole blocks per read, so that no block straddles two.
  const std::size_t buffer_size = 128 * index.block_size;
  const auto buffer = std::make_unique<unsigned char[]>(buffer_size);
  for (;;) {
    std::size_t fill = 0;
    // A read may return less than asked. Stopping there would cut a block short in mid-file and
    // shift the offsets of those after it.
    while (fill < buffer_size) {
      Result<std::size_t> got = file->read(buffer.get() + fill, buffer_size - fill);
      if (!got) return Failure{got.error()};
      if (*got == 0) break;
      fill += *got;
    }
    for (std::size_t at = 0; at < fill; at += index.block_size) {
      const std::size_t size = std::min<std::size_t>(index.block_size, fill - at);
      index.weak.push_back(weak_checksum(buffer.get() + at, size));
      // All 8 bytes are kept for now, as the final length depends on the file's size, known only
      // at the end.
      index.strong.push_back(strong_checksum(buffer.get() + at, size, index.strong_bytes));
    }
    index.file_size += fill;
    // A file that exactly fills the last buffer takes one more pass, which reads nothing and adds
    // no block.
    if (fill < buffer_size) break;
  }
  index.strong_bytes = strong_bytes_for(index.file_size, index.block_size);
  // Eight bytes need their own case, because shifting a 64-bit value by 64 is undefined. Five
  // bytes give 2^40 - 1.
  const std::uint64_t mask =
      index.strong_bytes == 8 ? UINT64_MAX : (std::uint64_t{1} << (8 * index.strong_bytes)) - 1;
  for (std::uint64_t& strong : index.strong) strong &= mask;
  if (block_index_length(index.file_size, index.block_size, index.strong_bytes) == 0)
    return Failure{"too large for a block index"};
  return index;
}

}  // namespace kw
