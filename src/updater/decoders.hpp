// Streaming decoders of download bodies: gzip (one member, RFC 1952) through zlib and xz (one
// stream, no memory limit) through liblzma. Input is pushed in whatever chunks the network
// delivers; output goes straight into the caller's buffer, so memory does not grow with the
// size of a file. Failures carry the texts the status line and the error log show.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "platform/result.hpp"

namespace kw {

// Where decoded bytes go. The decoder writes into space() and reports how much with commit().
class DecodeOutput {
 public:
  virtual ~DecodeOutput() = default;
  // Free room; never empty (commit() makes room again when the buffer is full).
  virtual std::span<char> space() = 0;
  virtual Result<void> commit(std::size_t size) = 0;
};

class GzipDecoder {
 public:
  GzipDecoder();
  GzipDecoder(GzipDecoder&&) noexcept;
  GzipDecoder& operator=(GzipDecoder&&) noexcept;
  ~GzipDecoder();

  // Decodes one chunk. Bytes after the end of the member are ignored.
  Result<void> feed(const char* data, std::size_t size, DecodeOutput& out);
  // The body has ended: fails when the member is not complete.
  Result<void> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class XzDecoder {
 public:
  XzDecoder();
  XzDecoder(XzDecoder&&) noexcept;
  XzDecoder& operator=(XzDecoder&&) noexcept;
  ~XzDecoder();

  // Decodes one chunk. Bytes after the end of the stream are ignored.
  Result<void> feed(const char* data, std::size_t size, DecodeOutput& out);
  // The body has ended: drains the decoder and fails when the stream is not complete.
  Result<void> finish(DecodeOutput& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kw
