// The parts of the platform layer that are built on its own primitives, the same on every system.
#include "platform/platform.hpp"

#include "platform/below.hpp"

namespace kw::platform {

std::optional<std::vector<fs::path>> parts_below(const fs::path& root, const fs::path& path) {
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty()) return std::nullopt;
  std::vector<fs::path> parts;
  for (const fs::path& part : relative) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

Failure link_failure(const fs::path& link) { return Failure{"ссылка в пути: " + path_to_utf8(link)}; }

Result<std::string> read_file(const fs::path& path, std::uint64_t max_size) {
  auto file = File::open(path, File::Mode::read);
  if (!file) return Failure{file.error()};
  std::string content;
  char buffer[65536];
  for (;;) {
    auto n = file->read(buffer, sizeof buffer);
    if (!n) return Failure{n.error()};
    if (*n == 0) break;
    if (*n > max_size - content.size()) return Failure{"file larger than " + std::to_string(max_size) + " bytes"};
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
