// The parts of the platform layer that are built on its own primitives, the same on every system.
#include "platform/platform.hpp"

namespace kw::platform {

Result<std::string> read_file(const fs::path& path) {
  auto file = File::open(path, File::Mode::read);
  if (!file) return Failure{file.error()};
  std::string content;
  char buffer[65536];
  for (;;) {
    auto n = file->read(buffer, sizeof buffer);
    if (!n) return Failure{n.error()};
    if (*n == 0) break;
    content.append(buffer, *n);
  }
  return content;
}

}  // namespace kw::platform
