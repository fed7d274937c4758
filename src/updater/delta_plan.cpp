// The local scan of a delta job. Memory is the index's own arrays, a sorted table of the weak
// checksums, a filter bitmap and one read window; the old file is never held whole.
#include "updater/delta_plan.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/platform.hpp"

namespace kw {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t window_size = 4 << 20;

// The old file, read front to back; bytes from the current position on stay in memory for at
// least one block and one byte more.
class Window {
 public:
  explicit Window(platform::File file, std::size_t keep)
      : file_(std::move(file)), data_(std::make_unique<unsigned char[]>(window_size + keep)) {}

  // Makes [offset, offset + size) available; false at the end of the file.
  Result<bool> hold(std::uint64_t offset, std::size_t size) {
    if (offset + size <= base_ + fill_) return true;
    if (ended_) return false;
    const std::size_t kept =
        static_cast<std::size_t>(base_ + fill_ - std::min(offset, base_ + fill_));
    std::memmove(data_.get(), data_.get() + fill_ - kept, kept);
    base_ += fill_ - kept;
    fill_ = kept;
    while (fill_ < window_size) {
      Result<std::size_t> got = file_.read(data_.get() + fill_, window_size - fill_);
      if (!got) return Failure{got.error()};
      if (*got == 0) {
        ended_ = true;
        break;
      }
      fill_ += *got;
    }
    return offset + size <= base_ + fill_;
  }
  const unsigned char* at(std::uint64_t offset) const { return data_.get() + (offset - base_); }
  std::uint64_t end() const { return base_ + fill_; }  // one past the last byte held
  // Bytes anywhere in the file, past the window; false when the file is shorter.
  Result<bool> read_at(std::uint64_t offset, unsigned char* out, std::size_t size) {
    while (size > 0) {
      Result<std::size_t> got = file_.read_at(offset, out, size);
      if (!got) return Failure{got.error()};
      if (*got == 0) return false;
      offset += *got;
      out += *got;
      size -= *got;
    }
    return true;
  }

 private:
  platform::File file_;
  std::unique_ptr<unsigned char[]> data_;
  std::uint64_t base_ = 0;
  std::size_t fill_ = 0;
  bool ended_ = false;
};

// Weak checksums of the new file's whole blocks, sorted, with a bitmap of 64 bits a block in
// front of it: most windows of data that matches nothing are turned away by one bit.
class WeakTable {
 public:
  explicit WeakTable(const BlockIndex& index) {
    const std::size_t full = index.file_size / index.block_size;
    entries_.reserve(full);
    for (std::size_t i = 0; i < full; ++i) entries_.push_back({index.weak[i], i});
    std::sort(entries_.begin(), entries_.end());
    bits_ = 12;
    while (bits_ < 30 && (std::size_t{1} << bits_) < full * 64) ++bits_;
    filter_.assign((std::size_t{1} << bits_) / 64, 0);
    for (const auto& [weak, block] : entries_) {
      const std::uint32_t s = slot(weak);
      filter_[s / 64] |= std::uint64_t{1} << (s % 64);
    }
  }
  bool maybe(std::uint32_t weak) const {
    const std::uint32_t s = slot(weak);
    return (filter_[s / 64] >> (s % 64) & 1) != 0;
  }
  // The blocks with this weak checksum.
  std::pair<const std::pair<std::uint32_t, std::size_t>*,
            const std::pair<std::uint32_t, std::size_t>*>
  blocks(std::uint32_t weak) const {
    const auto first = std::lower_bound(entries_.begin(), entries_.end(),
                                        std::pair<std::uint32_t, std::size_t>{weak, 0});
    auto last = first;
    while (last != entries_.end() && last->first == weak) ++last;
    return {entries_.data() + (first - entries_.begin()),
            entries_.data() + (last - entries_.begin())};
  }

 private:
  std::uint32_t slot(std::uint32_t weak) const { return (weak * 0x9E3779B1u) >> (32 - bits_); }
  std::vector<std::pair<std::uint32_t, std::size_t>> entries_;
  std::vector<std::uint64_t> filter_;
  unsigned bits_ = 12;
};

class Scan {
 public:
  Scan(const BlockIndex& index, Window& window, std::uint64_t old_size)
      : index_(index), window_(window), old_size_(old_size), table_(index) {
    plan_.source.assign(index.block_count(), no_local_block);
  }

  Result<DeltaPlan> run() {
    const std::uint32_t block = index_.block_size;
    const std::uint32_t power = weak_power(block);
    const std::size_t full = index_.file_size / block;
    std::uint64_t p = 0;
    std::size_t expected = SIZE_MAX;  // the block after the last one found
    while (full > 0 && p + block <= old_size_) {
      Result<bool> held = window_.hold(p, block);
      if (!held) return Failure{held.error()};
      if (!*held) break;
      if (expected < full && strong_at(p, block) == index_.strong[expected]) {
        claim(expected, p);
        ++expected;
        p += block;
        continue;
      }
      // Roll from p until a block is found or the file ends.
      std::uint32_t weak = weak_checksum(window_.at(p), block);
      bool found = false;
      for (;;) {
        if (table_.maybe(weak)) {
          if (auto hit = match(weak, p); !hit) {
            return Failure{hit.error()};
          } else if (*hit != SIZE_MAX) {
            expected = *hit + 1;
            p += block;
            found = true;
            break;
          }
        }
        if (p + block >= old_size_) break;
        Result<bool> next = window_.hold(p, block + 1);
        if (!next) return Failure{next.error()};
        if (!*next) break;
        // Through the bytes the window holds, with nothing but the roll and the filter per
        // byte, until a window's checksum may be a block's.
        const unsigned char* data = window_.at(p);
        const std::uint64_t steps = std::min(window_.end() - block - p, old_size_ - block - p);
        std::uint64_t k = 0;
        do {
          weak = roll_weak(weak, power, data[k], data[k + block]);
          ++k;
        } while (k < steps && !table_.maybe(weak));
        p += k;
      }
      if (!found) break;
    }
    if (auto tail = try_tail(); !tail) return Failure{tail.error()};
    return std::move(plan_);
  }

 private:
  std::uint64_t strong_at(std::uint64_t offset, std::size_t size) {
    return strong_checksum(window_.at(offset), size, index_.strong_bytes);
  }

  void claim(std::size_t block, std::uint64_t offset) {
    if (plan_.source[block] != no_local_block) return;
    plan_.source[block] = offset;
    plan_.local_bytes += index_.block_length(block);
  }

  // The first block whose checksums the window at p has (all of them are claimed), or SIZE_MAX.
  Result<std::size_t> match(std::uint32_t weak, std::uint64_t p) {
    const auto [first, last] = table_.blocks(weak);
    if (first == last) return SIZE_MAX;
    const std::uint64_t strong = strong_at(p, index_.block_size);
    std::size_t hit = SIZE_MAX;
    for (auto it = first; it != last; ++it) {
      if (index_.strong[it->second] != strong) continue;
      claim(it->second, p);
      hit = std::min(hit, it->second);
    }
    return hit;
  }

  // The short last block is tried where it would lie if the file had not moved, and at the
  // old file's end: the two places an in-place change and an insertion leave it.
  Result<void> try_tail() {
    if (index_.block_count() == 0) return {};
    const std::size_t last = index_.block_count() - 1;
    const std::uint32_t length = index_.block_length(last);
    if (length == index_.block_size || length > old_size_) return {};
    std::vector<unsigned char> bytes(length);
    for (std::uint64_t offset : {index_.block_offset(last), old_size_ - length}) {
      if (offset + length > old_size_) continue;
      Result<bool> read = window_.read_at(offset, bytes.data(), length);
      if (!read) return Failure{read.error()};
      if (*read &&
          strong_checksum(bytes.data(), length, index_.strong_bytes) == index_.strong[last]) {
        claim(last, offset);
        return {};
      }
    }
    return {};
  }

  const BlockIndex& index_;
  Window& window_;
  std::uint64_t old_size_;
  WeakTable table_;
  DeltaPlan plan_;
};

}  // namespace

Result<DeltaPlan> plan_delta(const BlockIndex& index, const fs::path& client_dir,
                             const fs::path& old_file) {
  Result<platform::File> file =
      platform::File::open_below(client_dir, old_file, platform::File::Mode::read);
  if (!file) return Failure{file.error()};
  // The length of the file that is read: another look-up by name may meet another file.
  const Result<std::uint64_t> length = file->length();
  if (!length) return Failure{length.error()};
  Window window(std::move(*file), index.block_size + 1);
  return Scan(index, window, *length).run();
}

std::vector<ByteRange> ranges_to_fetch(const BlockIndex& index, const DeltaPlan& plan,
                                       std::uint64_t from) {
  std::vector<ByteRange> ranges;
  for (std::size_t i = 0; i < index.block_count(); ++i) {
    if (plan.source[i] != no_local_block) continue;
    ByteRange range{index.block_offset(i), index.block_offset(i) + index.block_length(i)};
    if (range.end <= from) continue;
    range.begin = std::max(range.begin, from);
    if (!ranges.empty() && range.begin - ranges.back().end < merge_gap)
      ranges.back().end = range.end;
    else
      ranges.push_back(range);
  }
  return ranges;
}

std::uint64_t total_size(const std::vector<ByteRange>& ranges) {
  std::uint64_t total = 0;
  for (const ByteRange& range : ranges) total += range.size();
  return total;
}

}  // namespace kw
