// flush_bench: what flushing each finished file costs. Writes a set of files the way a download
// finishes them (part file written through a 256 KiB buffer, closed, renamed onto its
// destination), once with the flush before the rename that the launcher makes and once without
// it (the peer: how it was done before), and prints both times.
//   flush_bench DIR --files N SIZE     N files of SIZE bytes (the 100,000-file load case)
//   flush_bench DIR --list FILE.tsv    the sizes of gen_client's listing (the benchmark client)
// Output, one line per mode: "flush|no-flush<TAB>files<TAB>bytes<TAB>seconds".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = kw::platform;

constexpr std::size_t buffer_size = 256 * 1024;

bool write_one(const fs::path& destination, std::uint64_t size, bool flush, const char* buffer) {
  fs::path part = destination;
  part += ".kwpart";
  auto file = platform::File::open(part, platform::File::Mode::truncate);
  if (!file) return false;
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = left < buffer_size ? static_cast<std::size_t>(left) : buffer_size;
    if (!file->write_all(buffer, n)) return false;
    left -= n;
  }
  if (flush && !file->sync()) return false;
  if (!file->close()) return false;
  return platform::rename_replace(part, destination).ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: flush_bench DIR --files N SIZE | DIR --list FILE.tsv\n");
    return 2;
  }
  const fs::path dir = argv[1];
  std::vector<std::uint64_t> sizes;
  if (std::string(argv[2]) == "--files" && argc == 5) {
    sizes.assign(std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
  } else if (std::string(argv[2]) == "--list") {
    std::ifstream in(argv[3]);
    std::string path, size, kind;
    while (std::getline(in, path, '\t') && std::getline(in, size, '\t') && std::getline(in, kind))
      sizes.push_back(std::strtoull(size.c_str(), nullptr, 10));
  }
  if (sizes.empty()) {
    std::fprintf(stderr, "flush_bench: no files\n");
    return 2;
  }
  auto buffer = std::make_unique<char[]>(buffer_size);
  for (std::size_t i = 0; i < buffer_size; ++i) buffer[i] = static_cast<char>(i * 131 + 7);
  std::uint64_t bytes = 0;
  for (std::uint64_t size : sizes) bytes += size;
  for (const bool flush : {false, true}) {
    const fs::path out = dir / (flush ? "flush" : "no-flush");
    std::error_code ec;
    fs::remove_all(out, ec);
    // 100 files a folder, as a client spreads them.
    for (std::size_t i = 0; i < sizes.size(); i += 100)
      fs::create_directories(out / std::to_string(i / 100));
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (!write_one(out / std::to_string(i / 100) / ("f" + std::to_string(i)), sizes[i], flush,
                     buffer.get())) {
        std::fprintf(stderr, "flush_bench: writing file %zu failed\n", i);
        return 1;
      }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%s\t%zu\t%llu\t%.3f\n", flush ? "flush" : "no-flush", sizes.size(),
                static_cast<unsigned long long>(bytes), took.count());
    std::fflush(stdout);
    fs::remove_all(out, ec);
  }
  return 0;
}
