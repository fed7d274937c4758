// The gzip and xz body decoders on small fixtures: whole and damaged streams, any chunking, and
// the failure texts.
#include "updater/decoders.hpp"

#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/test_server.hpp"

namespace kw {
namespace {

// Collects decoded bytes, handing out room of a fixed size so that small rooms exercise the
// "output full" path of the decoders.
class StringOutput final : public DecodeOutput {
 public:
  explicit StringOutput(std::size_t room) : room_(room) {}
  std::span<char> space() override {
    // The buffer has the same size on every call, so only the first call allocates. The decoder
    // writes into it and commit then reads the first bytes back from it, so a commit has to follow
    // the space call whose room it reports.
    buffer_.resize(room_);
    return buffer_;
  }
  Result<void> commit(std::size_t size) override {
    text.append(buffer_.data(), size);
    return {};
  }
  std::string text;

 private:
  std::size_t room_;
  std::vector<char> buffer_;
};

// Some text that compresses, long enough to span several deflate blocks.
std::string sample() {
  std::string text;
  // Both numbers are prime, so the remainders run through 10007 different values before they
  // repeat: 0, 7919, 5831 and so on. That leaves the compressor real work beyond the repeated
  // word. The largest product, 19999 * 7919 = 158372081, still fits in a 32-bit int.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + "\n";
  return text;
}

// On a failure decoded still holds the bytes committed before the error.
struct Outcome {
  std::string decoded;
  std::string error;  // empty: success
};

template <class Decoder>
Outcome decode(const std::string& body, std::size_t chunk, std::size_t room) {
  // An empty body skips the loop and goes straight to finish, which then has to report the missing
  // header or stream. The chunk must not be 0, or a body with bytes in it would be fed forever.
  Decoder decoder;
  StringOutput out(room);
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    Result<void> fed = decoder.feed(body.data() + at, std::min(chunk, body.size() - at), out);
    if (!fed) return {out.text, fed.error()};
  }
  // The two decoders differ in the signature of finish. The constexpr test depends on the template
  // parameter, so the call that does not fit the decoder at hand is discarded and never compiled.
  Result<void> ended = [&] {
    if constexpr (std::is_same_v<Decoder, GzipDecoder>)
      return decoder.finish();
    else
      return decoder.finish(out);
  }();
  return {out.text, ended ? std::string() : ended.error()};
}

// A gzip member with a file name of `length` bytes in its header.
std::string gzip_with_name(const std::string& data, std::size_t length) {
  std::string bytes = test::gzip_bytes(data);
  // A gzip header is ten fixed bytes with the flags at offset 3, and a flagged name follows them,
  // ended by a zero byte. This holds as long as the fixture sets no other optional field. The
  // trailer covers the plain data alone, so it stays valid after the insertion.
  bytes[3] = static_cast<char>(bytes[3] | 0x08);  // FNAME
  bytes.insert(10, std::string(length, 'n') + '\0');
  return bytes;
}

TEST(DownloadDecoders, GzipWholeInAnyChunking) {
  const std::string data = sample();
  const std::string body = test::gzip_bytes(data);
  struct Case {
    std::size_t chunk, room;
  };
  // A room of 7 against chunks of 4096 fills the output many times within one feed, so the decoder
  // has to keep its place in the input between rooms.
  const Case cases[] = {{body.size(), 262144}, {1, 262144}, {4096, 7}, {1, 1}, {body.size(), 1000}};
  for (const Case& c : cases) {
    const Outcome got = decode<GzipDecoder>(body, c.chunk, c.room);
    EXPECT_EQ(got.error, "") << "chunk " << c.chunk << " room " << c.room;
    EXPECT_TRUE(got.decoded == data)
        << "chunk " << c.chunk << " room " << c.room << ": " << got.decoded.size() << " bytes";
  }
}

TEST(DownloadDecoders, GzipFaults) {
  const std::string data = sample();
  const std::string good = test::gzip_bytes(data);
  const auto changed = [&](std::size_t at, char byte) {
    std::string bytes = good;
    bytes[at] = byte;
    return bytes;
  };
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  };
  // The offsets follow the gzip layout: magic at 0, method at 2, flags at 3, deflate data from 10,
  // and in the last eight bytes the CRC-32 followed by the length. The byte 0x07 is binary 111: a
  // final block of type 3, which deflate reserves.
  const Case cases[] = {
      {"trailing bytes after the member", good + "garbage", ""},
      {"file name of 65535 bytes", gzip_with_name(data, 65535), ""},
      {"empty body", "", "invalid gzip header"},
      {"wrong magic", changed(0, 0x1e), "invalid gzip header"},
      {"unknown method", changed(2, 7), "invalid gzip header"},
      {"reserved flag", changed(3, static_cast<char>(0x20)), "invalid gzip header"},
      {"cut inside the header", good.substr(0, 6), "invalid gzip header"},
      {"file name of 65536 bytes", gzip_with_name(data, 65536), "gzip header field too long"},
      {"reserved block type", changed(10, 0x07), "corrupt deflate stream"},
      {"cut inside the data", good.substr(0, good.size() / 2), "incomplete deflate stream"},
      {"cut before the trailer", good.substr(0, good.size() - 8), "incomplete deflate stream"},
      {"wrong CRC-32", changed(good.size() - 8, static_cast<char>(good[good.size() - 8] ^ 1)),
       "corrupt gzip stream does not have a matching checksum"},
      {"wrong length", changed(good.size() - 4, static_cast<char>(good[good.size() - 4] ^ 1)),
       "corrupt gzip stream does not have a matching checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first size is larger than the body, so it arrives in one feed. The second splits longer
    // bodies, and the error text must not depend on the split.
    for (std::size_t chunk : {c.body.size() + 1, std::size_t{3000}}) {
      const Outcome got = decode<GzipDecoder>(c.body, chunk, 262144);
      EXPECT_EQ(got.error, c.error) << "chunk " << chunk;
      if (*c.error == '\0') {
        EXPECT_TRUE(got.decoded == data);
      }
    }
  }
}

// The xz stream header with its flags changed and the header's CRC-32 made to match again.
std::string xz_with_flags(const std::string& good, std::uint8_t flags0) {
  std::string bytes = good;
  // The flags are the two bytes after the six-byte magic, and their CRC-32 follows at offset 8,
  // low byte first. With a stale CRC the decoder would report damaged data before it looked at the
  // flags.
  bytes[6] = static_cast<char>(flags0);
  const std::uint32_t crc =
      lzma_crc32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 6, 2, 0);
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<char>(crc >> (8 * i));
  return bytes;
}

TEST(DownloadDecoders, XzWholeInAnyChunking) {
  const std::string data = sample();
  const std::string body = test::xz_bytes(data);
  struct Case {
    std::size_t chunk, room;
  };
  const Case cases[] = {{body.size(), 262144}, {1, 262144}, {4096, 7}, {1, 1}};
  for (const Case& c : cases) {
    const Outcome got = decode<XzDecoder>(body, c.chunk, c.room);
    EXPECT_EQ(got.error, "") << "chunk " << c.chunk << " room " << c.room;
    EXPECT_TRUE(got.decoded == data) << "chunk " << c.chunk << " room " << c.room;
  }
}

TEST(DownloadDecoders, XzFaults) {
  const std::string data = sample();
  const std::string good = test::xz_bytes(data);
  std::string damaged = good;
  // The exclusive or with a non-zero value is certain to change the byte, whatever the encoder put
  // there.
  damaged[good.size() / 2] = static_cast<char>(damaged[good.size() / 2] ^ 0x55);
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  };
  // The dictionary codes follow LZMA2: an even code n means 2 << (n / 2 + 11) bytes and an odd one
  // 3 << (n / 2 + 11). So 28 gives 2 << 25, or 64 MiB, and 39 gives 3 << 30, or 3 GiB.
  const Case cases[] = {
      {"trailing bytes after the stream", good + "garbage", ""},
      {"empty body", "", "premature eof"},
      {"cut in the middle", good.substr(0, good.size() / 2), "premature eof"},
      {"cut before the footer", good.substr(0, good.size() - 4), "premature eof"},
      {"not xz", "plain text, not a stream", "stream/file format not recognized"},
      {"damaged data", damaged, "lzma data error"},
      {"reserved stream flags", xz_with_flags(good, 0x01), "invalid options"},
      {"a 64 MiB dictionary, as xz -9 makes", test::xz_with_dictionary(good, 28), ""},
      // Refused before the decoder allocates anything for it.
      {"a 3 GiB dictionary", test::xz_with_dictionary(good, 39),
       "memory usage limit reached: the xz stream needs more than 128 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t chunk : {c.body.size() + 1, std::size_t{1000}}) {
      const Outcome got = decode<XzDecoder>(c.body, chunk, 262144);
      EXPECT_EQ(got.error, c.error) << "chunk " << chunk;
      if (*c.error == '\0') {
        EXPECT_TRUE(got.decoded == data);
      }
    }
  }
}

}  // namespace
}  // namespace kw
