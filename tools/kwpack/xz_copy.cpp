// xz compression for kwpack: liblzma's multi-threaded stream encoder (single-threaded when the
// library has no threads), CRC64 check as the xz tool writes it; each copy with a record of the
// content it was made from.
#include "xz_copy.hpp"

#include <lzma.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

#include "output_file.hpp"
#include "platform/platform.hpp"

namespace kw::kwpack {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t preset = 6;
constexpr std::size_t chunk = 1 << 20;
// What the encoder's threads may use together, as the xz tool allows itself: a quarter of the
// memory (preset 6 takes about 150 MiB per thread).
std::uint64_t memory_budget() {
  const std::uint64_t physical = lzma_physmem();
  return physical == 0 ? 1ull << 30 : physical / 4;
}

struct Encoder {
  lzma_stream stream = LZMA_STREAM_INIT;
  Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder() { lzma_end(&stream); }
};

std::string lzma_error_text(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      return "xz: out of memory";
    case LZMA_OPTIONS_ERROR:
      return "xz: unsupported options";
    default:
      return "xz: encoder error " + std::to_string(static_cast<int>(ret));
  }
}

// Preset 6, with the dictionary cut down to the file's size (as the xz tool does): the output is
// the same and a small file does not cost a 94 MiB match finder.
lzma_ret start_encoder(lzma_stream& stream, lzma_options_lzma& options, std::uint64_t size) {
  if (lzma_lzma_preset(&options, preset)) return LZMA_OPTIONS_ERROR;
  if (size < options.dict_size) {
    std::uint32_t dict = LZMA_DICT_SIZE_MIN;
    while (dict < size) dict <<= 1;
    options.dict_size = dict;
  }
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

  lzma_mt mt{};
  mt.filters = filters;
  // lzma_code returns at least this often while the threads work, so the progress bar moves.
  mt.timeout = 250;
  mt.check = LZMA_CHECK_CRC64;
  mt.threads = std::max<std::uint32_t>(1, lzma_cputhreads());
  const std::uint64_t budget = memory_budget();
  while (mt.threads > 1 && lzma_stream_encoder_mt_memusage(&mt) > budget) --mt.threads;
  if (lzma_stream_encoder_mt(&stream, &mt) == LZMA_OK) return LZMA_OK;
  return lzma_stream_encoder(&stream, filters, LZMA_CHECK_CRC64);
}

// The hash of a source's content, fed as it is read.
class SourceHash {
 public:
  SourceHash() { crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES); }
  void add(const std::uint8_t* data, std::size_t size) {
    crypto_generichash_update(&state_, data, size);
    size_ += size;
  }
  // The record's one line: "blake2b-256 {hex} {size}".
  std::string record() {
    unsigned char hash[crypto_generichash_BYTES];
    crypto_generichash_final(&state_, hash, sizeof hash);
    char hex[2 * crypto_generichash_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return "blake2b-256 " + std::string(hex) + " " + std::to_string(size_) + "\n";
  }

 private:
  crypto_generichash_state state_;
  std::uint64_t size_ = 0;
};

fs::path record_path(const fs::path& target) {
  fs::path record = target;
  record += ".source";
  return record;
}

Result<std::string> source_record(const fs::path& source) {
  Result<platform::File> in = platform::File::open(source, platform::File::Mode::read);
  if (!in) return Failure{platform::path_to_utf8(source) + ": " + in.error()};
  SourceHash hash;
  std::vector<std::uint8_t> buffer(chunk);
  for (;;) {
    Result<std::size_t> got = in->read(buffer.data(), buffer.size());
    if (!got) return Failure{platform::path_to_utf8(source) + ": " + got.error()};
    if (*got == 0) return hash.record();
    hash.add(buffer.data(), *got);
  }
}

struct Compressed {
  std::optional<std::uint64_t> size;  // none: the copy reached the file's size and was abandoned
  std::string record;                 // of the bytes compressed, when size is given
};

Result<Compressed> compress(const fs::path& source, std::uint64_t size, const fs::path& side,
                            const std::function<void(std::uint64_t)>& progress) {
  Encoder encoder;
  lzma_options_lzma options{};
  if (lzma_ret ret = start_encoder(encoder.stream, options, size); ret != LZMA_OK)
    return Failure{lzma_error_text(ret)};
  Result<platform::File> in = platform::File::open(source, platform::File::Mode::read);
  if (!in) return Failure{platform::path_to_utf8(source) + ": " + in.error()};
  Result<platform::File> out = platform::File::open(side, platform::File::Mode::truncate);
  if (!out) return Failure{platform::path_to_utf8(side) + ": " + out.error()};

  std::vector<std::uint8_t> input(chunk), output(chunk);
  SourceHash hash;
  lzma_stream& stream = encoder.stream;
  stream.next_out = output.data();
  stream.avail_out = output.size();
  lzma_action action = LZMA_RUN;
  std::uint64_t written = 0, reported = 0;
  for (;;) {
    if (stream.avail_in == 0 && action == LZMA_RUN) {
      Result<std::size_t> got = in->read(input.data(), input.size());
      if (!got) return Failure{platform::path_to_utf8(source) + ": " + got.error()};
      if (*got == 0) action = LZMA_FINISH;
      hash.add(input.data(), *got);
      stream.next_in = input.data();
      stream.avail_in = *got;
    }
    const lzma_ret ret = lzma_code(&stream, action);
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) return Failure{lzma_error_text(ret)};
    // The threaded encoder takes in whole blocks long before it has compressed them; its own
    // count of compressed input is what the operator waits for.
    std::uint64_t compressed_in = 0, compressed_out = 0;
    lzma_get_progress(&stream, &compressed_in, &compressed_out);
    if (compressed_in > reported) {
      progress(compressed_in - reported);
      reported = compressed_in;
    }
    if (stream.avail_out == 0 || ret == LZMA_STREAM_END) {
      const std::size_t pending = output.size() - stream.avail_out;
      written += pending;
      if (written >= size) {
        progress(size - std::min(size, reported));
        return Compressed{};
      }
      if (Result<void> put = out->write_all(output.data(), pending); !put)
        return Failure{platform::path_to_utf8(side) + ": " + put.error()};
      stream.next_out = output.data();
      stream.avail_out = output.size();
    }
    if (ret == LZMA_STREAM_END) break;
  }
  if (Result<void> closed = out->close(); !closed)
    return Failure{platform::path_to_utf8(side) + ": " + closed.error()};
  return Compressed{written, hash.record()};
}

}  // namespace

Result<bool> xz_copy_is_current(const fs::path& source, const fs::path& target) {
  const Result<std::string> recorded = platform::read_file(record_path(target));
  if (!recorded || !platform::file_info(target)) return false;
  Result<std::string> current = source_record(source);
  if (!current) return Failure{current.error()};
  return *current == *recorded;
}

Result<std::optional<std::uint64_t>> write_xz_copy(
    const fs::path& source, std::uint64_t size, const fs::path& target,
    const std::function<void(std::uint64_t)>& progress) {
  const fs::path record = record_path(target);
  if (size != 0) {
    Result<bool> current = xz_copy_is_current(source, target);
    if (!current) return Failure{current.error()};
    if (const auto copy = platform::file_info(target); *current && copy) {
      progress(size);
      return std::optional<std::uint64_t>(copy->length);
    }
  }
  // Gone before the copy changes: a record left beside a newer copy could later vouch for it.
  if (platform::file_info(record)) {
    if (Result<void> removed = platform::remove_file(record); !removed)
      return Failure{platform::path_to_utf8(record) + ": " + removed.error()};
  }
  const fs::path side = side_file(target);
  // An empty file has nothing to gain; the xz container alone is 32 bytes.
  Result<Compressed> made = size == 0 ? Compressed{} : compress(source, size, side, progress);
  if (made && made->size) {
    if (Result<void> renamed = platform::rename_replace(side, target); !renamed)
      made = Failure{platform::path_to_utf8(target) + ": " + renamed.error()};
    else if (Result<void> written = write_file_replacing(record, made->record); !written)
      made = Failure{written.error()};
  }
  if (!made || !made->size) {
    (void)platform::remove_file(side);
    // An older copy would be served to nobody, since the manifest no longer names it.
    if (made) (void)platform::remove_file(target);
  }
  if (!made) return Failure{made.error()};
  return made->size;
}

}  // namespace kw::kwpack
