// Range requests of a delta job: one GET asks for several byte ranges of a file, and the answer
// is read as a single 206 part or as multipart/byteranges. The answer must hold exactly the
// ranges asked for, in that order, of a file of the expected size, and of the version the job
// started with; anything else is a fault the job falls back from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "updater/delta_plan.hpp"
#include "updater/http.hpp"

namespace kw {

// Ranges per request: the Range header stays under 2 KiB, well inside any server's limit on a
// request head (nginx: 8 KiB a line by default).
inline constexpr std::size_t max_ranges_per_request = 80;

class RangeSink {
 public:
  virtual ~RangeSink() = default;
  // The bytes at `offset` of the file, in order of the ranges and within each range.
  virtual Result<void> range_data(std::uint64_t offset, const char* data, std::size_t size) = 0;
};

struct RangeRequest {
  std::string_view url;
  std::span<const ByteRange> ranges;  // ascending, apart, non-empty, at most max_ranges_per_request
  std::uint64_t file_size = 0;
  // The version the bytes must be of (a strong ETag or a Last-Modified date, sent as If-Range);
  // empty: the first answer's validator is taken and written back here.
  std::string* validator = nullptr;
  std::function<void(std::size_t)> on_transfer;  // every body byte as it arrives
};

// "bytes=0-9,20-29" for [0, 10) and [20, 30).
std::string range_header(std::span<const ByteRange> ranges);

// Fails with the fault's one-line text.
Result<void> fetch_ranges(const HttpAgent& agent, const RangeRequest& request, RangeSink& sink);

// The multipart/byteranges body reader, apart so that it can be fed any bytes (fuzzing).
class MultipartRanges {
 public:
  MultipartRanges(std::string boundary, std::span<const ByteRange> ranges, std::uint64_t file_size,
                  RangeSink& sink);
  Result<void> feed(const char* data, std::size_t size);
  // At the end of the body: every range and the closing delimiter must have come.
  Result<void> finish() const;

 private:
  enum class State { preamble, headers, data, delimiter, done };
  Result<void> take_headers();

  std::string delimiter_;  // "\r\n--" boundary
  std::span<const ByteRange> ranges_;
  std::uint64_t file_size_;
  RangeSink& sink_;
  State state_ = State::preamble;
  std::string held_;          // bytes of a preamble, headers or a delimiter being collected
  std::size_t part_ = 0;      // the range now being received
  std::uint64_t offset_ = 0;  // of the next data byte
  std::uint64_t left_ = 0;    // data bytes of this part still to come
  std::size_t epilogue_ = 0;
};

// The boundary of a "multipart/byteranges; boundary=..." Content-Type; empty when it is not one.
std::string multipart_boundary(std::string_view content_type);

}  // namespace kw
