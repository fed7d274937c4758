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

fs::path instance_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path normal = fs::weakly_canonical(folder, ec);
  if (ec) normal = fs::absolute(folder, ec).lexically_normal();
  // "game/system/.." ends as "game/": the same folder, named without the separator.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

std::string instance_key(std::string_view folder_text) {
  // FNV-1a: a name fit for a mutex or a file, the same on every start.
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : folder_text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string key(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) key[static_cast<std::size_t>(i)] = digits[hash & 0xF];
  return key;
}

}  // namespace kw::platform
