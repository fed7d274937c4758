// manifest_memory: what reading one manifest costs in memory, for bench/run-manifest-memory.
//
//   manifest_memory URL          fetches and reads the manifest as the update run does
//   manifest_memory URL --idle   stops before the request: the figure to compare against
//
// Prints one line: "read N entries", or "refused: <failure text>". The peak RSS comes from
// /usr/bin/time -v around it.
#include <cstdio>
#include <cstring>

#include "updater/http.hpp"
#include "updater/manifest.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--idle") != 0)) {
    std::fputs("usage: manifest_memory URL [--idle]\n", stderr);
    return 2;
  }
  // Both runs load the same libraries and start libcurl; only the idle one stops here.
  const auto agent = kw::make_http_agent();
  if (argc == 3) {
    std::puts("idle");
    return 0;
  }
  const auto manifest = kw::fetch_manifest(argv[1]);
  if (manifest)
    std::printf("read %zu entries\n", manifest->files.size());
  else
    std::printf("refused: %s\n", manifest.error().c_str());
  return 0;
}
