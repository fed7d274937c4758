// Streaming decoders of download bodies: gzip (one member, RFC 1952) through zlib and xz (one
// stream, bounded memory) through liblzma. Input is pushed in whatever chunks the network
// delivers; output goes straight into the caller's buffer, so memory does not grow with the
// size of a file. Failures carry the texts the status line and the error log show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/result.hpp"

namespace kw {

// Memory the xz decoder may take. The largest standard preset (xz -9 and -9e, a 64 MiB
// dictionary) decodes in 65 MiB and kwpack's own preset 6 in 9 MiB, so this is ample for every
// copy an operator makes with the usual tools, while a header asking for a dictionary of
// gigabytes is refused before anything is allocated (four workers could otherwise take that
// many times over).
inline constexpr std::uint64_t xz_memory_limit = 128ull * 1024 * 1024;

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
