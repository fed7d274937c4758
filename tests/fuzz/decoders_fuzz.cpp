// The gzip and xz body decoders on arbitrary bodies in arbitrary chunkings. The input's first
// byte picks the decoder (bit 0) and how finely the body is cut and the output room handed out
// (the other bits); the rest is the body. Decoding in pieces must give what decoding in one piece
// gives, and that must agree with the library decoding the whole body in one call.
#include <lzma.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "updater/decoders.hpp"

namespace kw::fuzz {
namespace {

// Decoded bytes beyond this are refused, so that small bombs stay fast.
constexpr std::size_t output_limit = 256 * 1024;
constexpr std::string_view limit_text = "output limit";
constexpr std::size_t download_room = 262144;

class Output final : public DecodeOutput {
 public:
  // room: the size of each space() handed out, 0 for sizes drawn from `sizes`.
  Output(std::size_t room, std::minstd_rand* sizes, std::size_t largest)
      : room_(room), sizes_(sizes), largest_(largest) {}

  std::span<char> space() override {
    const std::size_t room = room_ != 0 ? room_ : 1 + sizes_->operator()() % largest_;
    buffer_.resize(room);
    return buffer_;
  }
  Result<void> commit(std::size_t size) override {
    KW_FUZZ_CHECK(size <= buffer_.size());
    if (text.size() + size > output_limit) return Failure{std::string(limit_text)};
    text.append(buffer_.data(), size);
    return {};
  }

  std::string text;

 private:
  std::size_t room_;
  std::minstd_rand* sizes_;
  std::size_t largest_;
  std::vector<char> buffer_;
};

struct Outcome {
  std::string decoded;
  std::optional<std::string> error;
};

Result<void> finish(GzipDecoder& decoder, Output&) { return decoder.finish(); }
Result<void> finish(XzDecoder& decoder, Output& out) { return decoder.finish(out); }

// chunk: 0 for the body in one piece; else the largest piece, sizes drawn from `sizes` (a piece
// may be empty).
template <class Decoder>
Outcome decode(std::string_view body, std::size_t chunk, Output& out, std::minstd_rand& sizes) {
  Decoder decoder;
  std::size_t at = 0;
  do {
    const std::size_t take =
        chunk == 0 ? body.size() : std::min<std::size_t>(sizes() % (chunk + 1), body.size() - at);
    if (Result<void> fed = decoder.feed(body.data() + at, take, out); !fed)
      return {out.text, fed.error()};
    at += take;
  } while (at < body.size());
  if (Result<void> ended = finish(decoder, out); !ended) return {out.text, ended.error()};
  return {out.text, std::nullopt};
}

// The library on its own, whole body and room for the limit: the decoded bytes, or none when the
// body is not one complete stream; `full` when the limit was reached first.
struct Reference {
  std::optional<std::string> decoded;
  bool full = false;
};

Reference gzip_reference(std::string_view body) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return {};
  std::string out(output_limit, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&stream, Z_NO_FLUSH);
  Reference reference;
  reference.full = rc != Z_STREAM_END && stream.avail_out == 0;
  if (rc == Z_STREAM_END) reference.decoded = out.substr(0, out.size() - stream.avail_out);
  inflateEnd(&stream);
  return reference;
}

Reference xz_reference(std::string_view body) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, UINT64_MAX, 0) != LZMA_OK) return {};
  std::string out(output_limit, '\0');
  stream.next_in = reinterpret_cast<const std::uint8_t*>(body.data());
  stream.avail_in = body.size();
  stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  stream.avail_out = out.size();
  const lzma_ret rc = lzma_code(&stream, LZMA_FINISH);
  Reference reference;
  reference.full = rc != LZMA_STREAM_END && stream.avail_out == 0;
  if (rc == LZMA_STREAM_END) reference.decoded = out.substr(0, out.size() - stream.avail_out);
  lzma_end(&stream);
  return reference;
}

template <class Decoder>
void check(std::string_view body, std::uint8_t cuts, const Reference& reference) {
  // Pieces and rooms of up to 1, 16, 512 or 64 KiB bytes; the seed varies the sizes drawn.
  static constexpr std::size_t largest[] = {1, 16, 512, 65536};
  std::minstd_rand sizes(1 + cuts);
  std::minstd_rand unused;
  Output whole_out(download_room, &unused, 1);
  const Outcome whole = decode<Decoder>(body, 0, whole_out, unused);
  Output cut_out(0, &sizes, largest[(cuts >> 1) & 3]);
  const Outcome cut = decode<Decoder>(body, largest[(cuts >> 3) & 3], cut_out, sizes);

  const bool limited = whole.error == limit_text || cut.error == limit_text;
  if (!limited) {
    KW_FUZZ_CHECK(whole.error == cut.error);
    if (!whole.error) KW_FUZZ_CHECK(whole.decoded == cut.decoded);
  }
  // Whatever came out before a failure is the beginning of the stream's bytes.
  const std::string& shorter =
      whole.decoded.size() < cut.decoded.size() ? whole.decoded : cut.decoded;
  const std::string& longer =
      whole.decoded.size() < cut.decoded.size() ? cut.decoded : whole.decoded;
  KW_FUZZ_CHECK(longer.starts_with(shorter));

  if (limited || reference.full || whole.error == "gzip header field too long") return;
  KW_FUZZ_CHECK(whole.error.has_value() == !reference.decoded.has_value());
  if (reference.decoded) KW_FUZZ_CHECK(whole.decoded == *reference.decoded);
}

}  // namespace
}  // namespace kw::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kw;
  using namespace kw::fuzz;
  if (size == 0) return 0;
  const std::string_view body = as_text(data + 1, size - 1);
  if ((data[0] & 1) == 0)
    check<GzipDecoder>(body, data[0], gzip_reference(body));
  else
    check<XzDecoder>(body, data[0], xz_reference(body));
  return 0;
}
