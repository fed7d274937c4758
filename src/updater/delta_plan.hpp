// The plan of a delta job: which blocks of the new file lie somewhere in the file the client
// folder already holds (found at any offset by the block index's rolling checksum and vouched
// for by its strong checksum), and which byte ranges must be fetched, neighbours merged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/result.hpp"
#include "updater/block_index.hpp"

namespace kw {

struct ByteRange {
  std::uint64_t begin = 0;  // first byte
  std::uint64_t end = 0;    // one past the last
  std::uint64_t size() const { return end - begin; }
  bool operator==(const ByteRange&) const = default;
};

inline constexpr std::uint64_t no_local_block = UINT64_MAX;

struct DeltaPlan {
  // Per block of the new file: the offset in the old file that holds it, or no_local_block.
  std::vector<std::uint64_t> source;
  std::uint64_t local_bytes = 0;  // bytes that will be copied from the old file
};

// Scans the old file once, front to back, through a window of its own: a block found is
// stepped over whole, and where the next block of the new file follows (the common case) its
// strong checksum alone is tried; the window rolls byte by byte only through data that matches
// nothing. Fails with the old file's error text.
Result<DeltaPlan> plan_delta(const BlockIndex& index, const std::filesystem::path& client_dir,
                             const std::filesystem::path& old_file);

// The ranges to fetch of the new file from `from` on (a resumed part file's length), in order:
// missing blocks merged where they touch or lie less than `merge_gap` bytes apart, since
// another range costs about that much in requests and part headers.
inline constexpr std::uint64_t merge_gap = 256;
std::vector<ByteRange> ranges_to_fetch(const BlockIndex& index, const DeltaPlan& plan,
                                       std::uint64_t from = 0);

std::uint64_t total_size(const std::vector<ByteRange>& ranges);

}  // namespace kw
