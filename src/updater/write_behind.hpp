// Writing behind a part file that is still arriving: each time another range of it has been
// written, the system is asked to start writing that range to the disk
// (platform::File::start_write_back). The disk then works while the network does, and the flush
// before the file's rename waits for the last range instead of the whole file: a large file would
// otherwise sit in the page cache until that flush, and every file finished behind it would wait
// for its gigabyte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.hpp"

namespace kw {

class WriteBehind {
 public:
  // On the benchmark client (four files of 110-290 MB among 300), ranges of 2-8 MiB took the
  // update run from 0.42 to 0.34 s, 32 MiB to 0.36 s; a file smaller than a range is left to its
  // flush.
  static constexpr std::uint64_t range = 4 << 20;

  // `offset`: where this response's bytes start in the file (a resumed part file's earlier bytes
  // are not started again).
  explicit WriteBehind(std::uint64_t offset) : started_(offset), end_(offset) {}

  // `size` more bytes were written at the end of `file`.
  void wrote(platform::File& file, std::size_t size) {
    end_ += size;
    if (end_ - started_ < range) return;
    file.start_write_back(started_, end_ - started_);
    started_ = end_;
  }

 private:
  std::uint64_t started_;  // the first byte not yet started
  std::uint64_t end_;
};

}  // namespace kw
