// Replaces one file over and over until it is killed, for the tests that cut a replacement at
// a random moment: "settings FILE" saves the launcher settings, "download FILE" finishes a
// download's part file onto FILE. Each round writes the other of two contents, each far larger
// than one write call. After the first round it prints "ready" on standard output.
#include <cstdio>
#include <cstring>
#include <string>

#include "main/settings_file.hpp"
#include "platform/platform.hpp"
#include "updater/download.hpp"

namespace {

constexpr std::size_t content_size = 512 * 1024;  // the settings file stays below its 1 MiB cap

std::string content(int round) { return std::string(content_size, round % 2 == 0 ? 'a' : 'b'); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 ||
      (std::strcmp(argv[1], "settings") != 0 && std::strcmp(argv[1], "download") != 0)) {
    std::fprintf(stderr, "usage: kw_test_replacer settings|download FILE\n");
    return 2;
  }
  const bool settings = std::strcmp(argv[1], "settings") == 0;
  const auto target = kw::platform::path_from_utf8(argv[2]);
  for (int round = 0;; ++round) {
    if (settings) {
      kw::Config config = kw::default_config();
      config.client_exe = content(round);
      kw::save_settings(config, target);
    } else {
      const auto part = kw::part_file_path(target);
      const std::string bytes = content(round);
      auto file = kw::platform::File::open(part, kw::platform::File::Mode::truncate);
      if (!file || !file->write_all(bytes.data(), bytes.size()) || !file->close()) return 1;
      if (!kw::finish_part_file(target.parent_path(), target, part, bytes.size(), bytes.size()))
        return 1;
    }
    if (round == 0) {
      std::puts("ready");
      std::fflush(stdout);
    }
  }
}
