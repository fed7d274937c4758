// The block index of a large client file: the file cut into blocks of one size at fixed
// offsets, each with a rolling weak checksum and the first bytes of its SHA-256. kwpack writes
// one per large file; the launcher finds the blocks in the file it already has, at any offset,
// and fetches only the others (see delta_plan.hpp).
//
// Format, little-endian, every field fixed:
//   0  "KWDX"             magic
//   4  u8  version        1
//   5  u8  strong_bytes   bytes of SHA-256 kept per block, 4 to 8
//   6  u16 0
//   8  u32 block_size     a power of two, 1 KiB to 1 MiB
//   12 u32 0
//   16 u64 file_size
//   24 per block: u32 weak checksum, then strong_bytes of the block's SHA-256
// The block count follows from file_size and block_size (the last block may be short), so the
// index's length is known before it is read, and nothing in it can make a reader take more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kw {

// Files from this size on get an index: below it the index and the requests would cost about
// as much as the file.
inline constexpr std::uint64_t delta_min_file_size = 1 << 20;

// Measured on archives of 16 KiB records (bench/delta_design): 8 KiB blocks fetch the fewest
// bytes, index included, for records rewritten, inserted and appended.
inline constexpr std::uint32_t delta_block_size = 8 * 1024;

// The strong checksum's length for a file of this size: the fewest bytes (4 to 8) at which a scan
// of an old file as large, rolling over every offset, is expected to take a wrong block less than
// once in a million runs. Each byte left out shrinks the index by a twelfth; and a wrong block
// would still never take the file's name, since the finished file must have the manifest's
// SHA-256.
std::uint8_t strong_bytes_for(std::uint64_t file_size, std::uint32_t block_size);

inline constexpr std::size_t block_index_header_size = 24;

struct BlockIndex {
  std::uint32_t block_size = delta_block_size;
  std::uint8_t strong_bytes = 8;
  std::uint64_t file_size = 0;
  std::vector<std::uint32_t> weak;    // per block
  std::vector<std::uint64_t> strong;  // per block: the first strong_bytes of SHA-256, as read

  std::size_t block_count() const { return weak.size(); }
  std::uint64_t block_offset(std::size_t block) const {
    return static_cast<std::uint64_t>(block) * block_size;
  }
  std::uint32_t block_length(std::size_t block) const;
};

// The length of an index with these parameters; none when it would not fit in memory.
std::uint64_t block_index_length(std::uint64_t file_size, std::uint32_t block_size,
                                 std::uint8_t strong_bytes);

// Reads an index of a file of `file_size` bytes. Anything else than exactly that, in the
// format above, is refused with a short text in Russian: the error log shows it to players.
Result<BlockIndex> parse_block_index(std::string_view bytes, std::uint64_t file_size);

// The index's bytes.
std::string block_index_bytes(const BlockIndex& index);

// The index of a file, read once through a buffer of its own.
Result<BlockIndex> block_index_of_file(const std::filesystem::path& file);

// The weak checksum: a polynomial over the block's bytes modulo 2^32, so that the checksum of
// the window one byte further follows from the last one in three operations.
inline constexpr std::uint32_t weak_multiplier = 0x01000193;
std::uint32_t weak_checksum(const unsigned char* data, std::size_t size);
// multiplier^size, what the byte leaving a window of `size` bytes is multiplied by.
std::uint32_t weak_power(std::size_t size);
inline std::uint32_t roll_weak(std::uint32_t weak, std::uint32_t power, unsigned char out,
                               unsigned char in) {
  return weak * weak_multiplier + in - power * out;
}

// The first `bytes` bytes (at most 8) of the data's SHA-256, in a 64-bit value.
std::uint64_t strong_checksum(const unsigned char* data, std::size_t size, std::uint8_t bytes);

}  // namespace kw
