// gzip through zlib's own gzip wrapper (inflateInit2 with 16 + MAX_WBITS), xz through liblzma's
// single-stream decoder. Each library stream lives in a State that never moves: both libraries
// keep pointers back to their stream object.
#include "updater/decoders.hpp"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

namespace kw {

namespace {

// Turns gzip or xz input, arriving in chunks of whatever size, into decoded bytes written straight
// into the room that a DecodeOutput hands out. Both decoders work alike: the caller passes the
// chunks in order to feed, then calls finish to tell a complete stream from a cut one. A feed call
// loops through space, one library call and commit until its chunk is used up and the library has
// no more output waiting. State carries the library stream, the result of its setup and the ended
// flag between calls, so a failed setup surfaces as a Failure from feed or finish rather than from
// the constructor.
constexpr const char* corrupt_deflate = "corrupt deflate stream";
constexpr const char* out_of_memory = "can't allocate memory";

// Longest file name or comment accepted in a gzip header; zlib stores a field up to the size of
// its buffer, so one spare byte tells a field that ran over.
constexpr std::size_t gzip_field_limit = 65535;

}  // namespace

// ---- gzip ---------------------------------------------------------------------------------------

struct GzipDecoder::State {
  z_stream stream{};
  gz_header header{};
  // make_unique zero-fills both buffers, and field_too_long relies on that: an untouched last byte
  // must read as 0.
  std::unique_ptr<Bytef[]> name = std::make_unique<Bytef[]>(gzip_field_limit + 1);
  std::unique_ptr<Bytef[]> comment = std::make_unique<Bytef[]>(gzip_field_limit + 1);
  int init = Z_OK;
  bool ended = false;

  State() {
    init = inflateInit2(&stream, 16 + MAX_WBITS);
    if (init != Z_OK) return;
    header.name = name.get();
    header.name_max = gzip_field_limit + 1;
    header.comment = comment.get();
    header.comm_max = gzip_field_limit + 1;
    // Has to follow inflateInit2, which creates the inner state that this call attaches the header
    // to.
    init = inflateGetHeader(&stream, &header);
  }
  ~State() { inflateEnd(&stream); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // zlib sets done to 1 once the whole header is read and to -1 when the data is not gzip, so a
  // plain non-zero test would be wrong.
  bool header_done() const { return header.done == 1; }
  // A name of 65535 bytes puts its terminating 0 at index 65535 and passes; one of 65536 bytes
  // puts a non-zero byte there and is refused.
  bool field_too_long() const {
    return name[gzip_field_limit] != 0 || comment[gzip_field_limit] != 0;
  }

  // zlib reports bad data and a mismatched trailer with the same code, so only its message text
  // tells them apart. The header test comes first because until the header is complete any data
  // error lies within it.
  Failure failure(int rc) const {
    if (rc == Z_MEM_ERROR) return Failure{out_of_memory};
    if (!header_done()) return Failure{"invalid gzip header"};
    const char* msg = stream.msg == nullptr ? "" : stream.msg;
    if (std::strcmp(msg, "incorrect data check") == 0 ||
        std::strcmp(msg, "incorrect length check") == 0)
      return Failure{"corrupt gzip stream does not have a matching checksum"};
    return Failure{corrupt_deflate};
  }
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {}
GzipDecoder::GzipDecoder(GzipDecoder&&) noexcept = default;
GzipDecoder& GzipDecoder::operator=(GzipDecoder&&) noexcept = default;
GzipDecoder::~GzipDecoder() = default;

Result<void> GzipDecoder::feed(const char* data, std::size_t size, DecodeOutput& out) {
  State& s = *state_;
  if (s.init != Z_OK)
    return s.init == Z_MEM_ERROR ? Failure{out_of_memory} : Failure{corrupt_deflate};
  const auto* next = reinterpret_cast<const Bytef*>(data);
  std::size_t left = size;
  Result<void> result;
  while (!s.ended) {
    if (s.stream.avail_in == 0 && left > 0) {
      // avail_in is narrower than size_t on 64-bit platforms, so a huge chunk goes in slices: with
      // a 32-bit uInt, 5 GiB is fed as 4294967295 bytes, then 1073741825.
      const auto take = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
      s.stream.next_in = const_cast<Bytef*>(next);  // zlib's API is not const-correct
      s.stream.avail_in = take;
      next += take;
      left -= take;
    }
    const std::span<char> room = out.space();
    s.stream.next_out = reinterpret_cast<Bytef*>(room.data());
    s.stream.avail_out = static_cast<uInt>(std::min<std::size_t>(room.size(), UINT_MAX));
    const uInt in_before = s.stream.avail_in;
    const uInt out_before = s.stream.avail_out;
    const int rc = inflate(&s.stream, Z_NO_FLUSH);
    const std::size_t produced = out_before - s.stream.avail_out;
    // Committed before rc is looked at, because the call that ends the stream or hits an error may
    // also have produced bytes.
    if (produced > 0) {
      result = out.commit(produced);
      if (!result) break;
    }
    if (s.field_too_long()) {
      result = Failure{"gzip header field too long"};
      break;
    }
    if (rc == Z_STREAM_END) {
      s.ended = true;
      break;
    }
    // Z_BUF_ERROR only means that this call could make no progress; the counters below decide
    // whether that is normal.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      result = s.failure(rc);
      break;
    }
    const bool input_used = s.stream.avail_in == 0 && left == 0;
    // No progress with all input used means zlib is waiting for the next chunk. No progress with
    // input still left would loop forever, so it becomes an error.
    if (produced == 0 && in_before == s.stream.avail_in) {
      if (input_used) break;
      result = Failure{corrupt_deflate};
      break;
    }
    // A full output buffer may leave decoded bytes inside zlib: go round once more.
    if (input_used && s.stream.avail_out != 0) break;
  }
  // The chunk belongs to the caller; zlib must not look at it again.
  s.stream.next_in = nullptr;
  // Zero also makes the next feed load its own chunk. Bytes left after the end of the gzip stream
  // are dropped here.
  s.stream.avail_in = 0;
  return result;
}

// Empty input ends up as an invalid header, since done was never set; input cut after the header
// is an incomplete stream.
Result<void> GzipDecoder::finish() {
  const State& s = *state_;
  if (s.ended) return {};
  if (s.init != Z_OK)
    return s.init == Z_MEM_ERROR ? Failure{out_of_memory} : Failure{corrupt_deflate};
  if (!s.header_done()) return Failure{"invalid gzip header"};
  return Failure{"incomplete deflate stream"};
}

// ---- xz -----------------------------------------------------------------------------------------

namespace {

Failure lzma_failure(lzma_ret rc) {
  switch (rc) {
    case LZMA_DATA_ERROR:
      return Failure{"lzma data error"};
    case LZMA_FORMAT_ERROR:
      return Failure{"stream/file format not recognized"};
    case LZMA_OPTIONS_ERROR:
      return Failure{"invalid options"};
    case LZMA_MEM_ERROR:
      return Failure{out_of_memory};
    case LZMA_MEMLIMIT_ERROR:
      // The shift turns bytes into MiB: 67108864 >> 20 is 64.
      return Failure{"memory usage limit reached: the xz stream needs more than " +
                     std::to_string(xz_memory_limit >> 20) + " MiB"};
    default:
      return Failure{"liblzma internal error"};
  }
}

}  // namespace

struct XzDecoder::State {
  // Must stay declared before init, whose initializer passes its address to liblzma.
  lzma_stream stream = LZMA_STREAM_INIT;
  // One stream only (no LZMA_CONCATENATED). The limit refuses a header that asks for a huge
  // dictionary before anything is allocated.
  lzma_ret init = lzma_stream_decoder(&stream, xz_memory_limit, 0);
  bool ended = false;

  State() = default;
  ~State() { lzma_end(&stream); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

XzDecoder::XzDecoder() : state_(std::make_unique<State>()) {}
XzDecoder::XzDecoder(XzDecoder&&) noexcept = default;
XzDecoder& XzDecoder::operator=(XzDecoder&&) noexcept = default;
XzDecoder::~XzDecoder() = default;

Result<void> XzDecoder::feed(const char* data, std::size_t size, DecodeOutput& out) {
  State& s = *state_;
  if (s.init != LZMA_OK) return lzma_failure(s.init);
  s.stream.next_in = reinterpret_cast<const std::uint8_t*>(data);
  s.stream.avail_in = size;
  Result<void> result;
  while (!s.ended) {
    const std::span<char> room = out.space();
    s.stream.next_out = reinterpret_cast<std::uint8_t*>(room.data());
    s.stream.avail_out = room.size();
    const std::size_t in_before = s.stream.avail_in;
    // LZMA_RUN tells liblzma that more input may follow, so running dry here is not an error.
    const lzma_ret rc = lzma_code(&s.stream, LZMA_RUN);
    const std::size_t produced = room.size() - s.stream.avail_out;
    if (produced > 0) {
      result = out.commit(produced);
      if (!result) break;
    }
    if (rc == LZMA_STREAM_END) {
      s.ended = true;
      break;
    }
    // LZMA_BUF_ERROR is liblzma's own "no progress": judged below like any stalled call.
    if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) {
      result = lzma_failure(rc);
      break;
    }
    if (produced == 0 && in_before == s.stream.avail_in) {
      // The chunk was already drained, for instance when the previous round filled the room
      // exactly and this one found nothing more to write.
      if (in_before == 0) break;
      result = Failure{"corrupt xz stream"};
      break;
    }
    if (s.stream.avail_in == 0 && s.stream.avail_out != 0) break;
  }
  s.stream.next_in = nullptr;
  // finish depends on this zero: it sets only the output side and calls liblzma with no input.
  s.stream.avail_in = 0;
  return result;
}

// Needs an output because LZMA_FINISH may still release decoded bytes. No feed may follow an
// unfinished stream's finish, as liblzma rejects LZMA_RUN after LZMA_FINISH.
Result<void> XzDecoder::finish(DecodeOutput& out) {
  State& s = *state_;
  if (s.init != LZMA_OK) return lzma_failure(s.init);
  while (!s.ended) {
    const std::span<char> room = out.space();
    s.stream.next_out = reinterpret_cast<std::uint8_t*>(room.data());
    s.stream.avail_out = room.size();
    const lzma_ret rc = lzma_code(&s.stream, LZMA_FINISH);
    const std::size_t produced = room.size() - s.stream.avail_out;
    if (produced > 0) {
      if (auto committed = out.commit(produced); !committed) return committed;
    }
    if (rc == LZMA_STREAM_END) {
      s.ended = true;
      break;
    }
    if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) return lzma_failure(rc);
    // No input can come any more, so a round without output or end mark means the stream was cut
    // short; input that was empty from the start ends here too.
    if (produced == 0) return Failure{"premature eof"};
  }
  return {};
}

}  // namespace kw
