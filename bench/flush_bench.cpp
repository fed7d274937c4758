// flush_bench: what making each finished file durable costs. Writes a set of files the way a
// download finishes them (part file written through a 64 KiB buffer, a large one written behind
// every 4 MiB, flushed, renamed onto its destination) in four ways, and prints the time of each:
//   no-flush    renamed unflushed (the peer: a tool that flushes nothing)
//   each-file   each file flushed on its own before its rename (how it was done before)
//   batched     handed to the update run's flusher, which flushes batches with one syncfs of the
//               file system (the launcher's way)
//   fdatasync-4 the same flusher with each batch's files flushed by fdatasync on four threads
//               (the other way considered)
//   flush_bench DIR --files N SIZE     N files of SIZE bytes (the 100,000-file load case)
//   flush_bench DIR --list FILE.tsv    the sizes of gen_client's listing (the benchmark client)
// Output, one line per way: "WAY<TAB>files<TAB>bytes<TAB>seconds".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "updater/flusher.hpp"
#include "updater/write_behind.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = kw::platform;

constexpr std::size_t buffer_size = 64 * 1024;

enum class Way { no_flush, each_file, batched, fdatasync_4 };

// Each batch's files flushed on their own, by four threads.
class ParallelFlushes final : public kw::FlushCalls {
 public:
  explicit ParallelFlushes(const fs::path& dir) : platform_(dir) {}
  std::vector<kw::Result<void>> make_durable(std::vector<kw::FinishedPart>& batch) override {
    std::vector<kw::Result<void>> results(batch.size());
    std::atomic<std::size_t> next{0};
    const auto flush_some = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < batch.size();)
        results[i] = batch[i].file.sync();
    };
    std::vector<std::thread> helpers;
    for (int n = 1; n < 4; ++n) helpers.emplace_back(flush_some);
    flush_some();
    for (std::thread& helper : helpers) helper.join();
    return results;
  }
  kw::Result<void> publish(const fs::path& client_dir, const kw::FinishedPart& file) override {
    return platform_.publish(client_dir, file);
  }

 private:
  kw::PlatformFlushCalls platform_;
};

// The part file of `destination`, written whole and left open; `behind`: written behind as a
// download writes it (the ways that flush).
platform::File write_part(const fs::path& part, std::uint64_t size, const char* buffer,
                          bool behind) {
  auto file = platform::File::open(part, platform::File::Mode::truncate);
  if (!file) {
    std::fprintf(stderr, "flush_bench: %s\n", file.error().c_str());
    std::exit(1);
  }
  kw::WriteBehind write_behind(0);
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = left < buffer_size ? static_cast<std::size_t>(left) : buffer_size;
    if (!file->write_all(buffer, n)) std::exit(1);
    if (behind) write_behind.wrote(*file, n);
    left -= n;
  }
  return std::move(*file);
}

double run(Way way, const fs::path& out, const std::vector<std::uint64_t>& sizes,
           const char* buffer) {
  kw::DownloadShared shared;
  shared.client_dir = out;
  shared.jobs.resize(sizes.size());
  std::vector<fs::path> destinations;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // 100 files a folder, as a client spreads them.
    destinations.push_back(out / std::to_string(i / 100) /
                           std::string("f").append(std::to_string(i)));
    shared.jobs[i].path = std::to_string(i);
    shared.jobs[i].size = sizes[i];
  }
  ParallelFlushes parallel(out);
  const auto start = std::chrono::steady_clock::now();
  if (way == Way::no_flush || way == Way::each_file) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      fs::path part = destinations[i];
      part += ".kwpart";
      platform::File file = write_part(part, sizes[i], buffer, way == Way::each_file);
      if ((way == Way::each_file && !file.sync()) || !file.close() ||
          !platform::rename_replace(part, destinations[i]))
        std::exit(1);
    }
  } else {
    kw::Flusher flusher(shared, {}, way == Way::fdatasync_4 ? &parallel : nullptr);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      fs::path part = destinations[i];
      part += ".kwpart";
      // Written without a record, as the update run writes a small file.
      flusher.hold({write_part(part, sizes[i], buffer, true),
                    part,
                    destinations[i],
                    {},
                    &shared.jobs[i],
                    "",
                    1,
                    false});
    }
    flusher.close();
    if (shared.files_done.load() != sizes.size()) {
      std::fprintf(stderr, "flush_bench: %llu of %zu files finished\n",
                   static_cast<unsigned long long>(shared.files_done.load()), sizes.size());
      std::exit(1);
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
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
  const std::pair<Way, const char*> ways[] = {{Way::no_flush, "no-flush"},
                                              {Way::each_file, "each-file"},
                                              {Way::batched, "batched"},
                                              {Way::fdatasync_4, "fdatasync-4"}};
  for (const auto& [way, name] : ways) {
    const fs::path out = dir / name;
    std::error_code ec;
    fs::remove_all(out, ec);
    for (std::size_t i = 0; i < sizes.size(); i += 100)
      fs::create_directories(out / std::to_string(i / 100));
    ::sync();  // the ways before must not be flushed during this one
    const double seconds = run(way, out, sizes, buffer.get());
    std::printf("%s\t%zu\t%llu\t%.3f\n", name, sizes.size(), static_cast<unsigned long long>(bytes),
                seconds);
    std::fflush(stdout);
    fs::remove_all(out, ec);
  }
  return 0;
}
