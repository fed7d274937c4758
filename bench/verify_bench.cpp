// verify_bench: times verify_files over a client folder against a plain stat() loop over the
// same paths, alternating the two so that both see the same cache and machine load.
//
//   verify_bench MANIFEST CLIENT_DIR [RUNS]
//
// Prints one "name<TAB>milliseconds" line per timed pass (parse, verify_files, stat_loop) for
// bench/run to summarise. The first pass of each is a warm-up and is not printed: the figures
// are for a warm metadata cache, which is what a second check of the same folder meets.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "platform/platform.hpp"
#include "updater/channel.hpp"
#include "updater/manifest.hpp"
#include "updater/repaint.hpp"
#include "updater/update_events.hpp"
#include "updater/verify.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What a program that only wants the lengths would write: join, stat, compare.
std::size_t stat_loop(const kw::Manifest& manifest, const std::string& client_dir) {
  std::size_t differing = 0;
  std::string path;
  for (const kw::FileEntry& entry : manifest.files) {
    path.assign(client_dir).append("/").append(entry.path);
    struct stat info;
    if (stat(path.c_str(), &info) != 0 ||
        (entry.size && static_cast<std::uint64_t>(info.st_size) != *entry.size))
      ++differing;
  }
  return differing;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fputs("usage: verify_bench MANIFEST CLIENT_DIR [RUNS]\n", stderr);
    return 2;
  }
  const int runs = argc == 4 ? std::atoi(argv[3]) : 5;
  const std::string client_dir = argv[2];
  const std::filesystem::path client_path = kw::platform::path_from_utf8(client_dir);

  const auto text = kw::platform::read_file(kw::platform::path_from_utf8(argv[1]));
  if (!text) {
    std::fprintf(stderr, "verify_bench: %s\n", text.error().c_str());
    return 1;
  }

  const std::unordered_set<std::string> no_skip;
  const kw::RepaintHandle repaint;
  for (int pass = 0; pass <= runs; ++pass) {
    const bool timed = pass > 0;

    auto start = Clock::now();
    auto manifest = kw::parse_manifest(*text);
    if (!manifest) {
      std::fprintf(stderr, "verify_bench: %s\n", manifest.error().c_str());
      return 1;
    }
    if (timed) std::printf("parse\t%.3f\n", ms_since(start));

    // A fresh queue each pass, as each update run has its own.
    auto [events, received] = kw::make_channel<kw::UpdateEvent>();
    start = Clock::now();
    const kw::Verification verification =
        kw::verify_files(*manifest, client_path, no_skip, 1.0f, events, repaint);
    if (timed) std::printf("verify_files\t%.3f\n", ms_since(start));

    start = Clock::now();
    const std::size_t differing = stat_loop(*manifest, client_dir);
    if (timed) std::printf("stat_loop\t%.3f\n", ms_since(start));

    // Both must have looked at every file and found the same: otherwise the times mean nothing.
    if (verification.jobs.size() != differing) {
      std::fprintf(stderr, "verify_bench: verify_files found %zu jobs, the stat loop %zu\n",
                   verification.jobs.size(), differing);
      return 1;
    }
  }
  return 0;
}
