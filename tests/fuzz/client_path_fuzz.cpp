// Manifest paths mapped into the client folder. The input's first byte picks one of a few client
// folders; the rest is the path. A path that is rooted, names a drive, climbs with ".." or names
// the folder itself must be refused. Any result lies inside the folder, checked on the path's
// own components: the folder's, then one normal part for each part of the path given, in order.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/platform.hpp"
#include "updater/manifest.hpp"

namespace kw::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view client_dirs[] = {"/srv/games/Kestrelwind", "/home/игрок/клиент игры",
                                            "/", "/srv/games/client/"};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The components of a folder path; a trailing separator adds an empty one, which names nothing.
std::vector<fs::path> folder_components(const fs::path& folder) {
  std::vector<fs::path> parts(folder.begin(), folder.end());
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

// The path's parts, "\" read as "/", without the empty and "." ones.
std::vector<std::string> named_parts(std::string_view path) {
  std::vector<std::string> parts;
  std::string part;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else {
      part += path[i];
    }
  }
  return parts;
}

bool must_refuse(std::string_view path, const std::vector<std::string>& parts) {
  if (path.starts_with('/') || path.starts_with('\\')) return true;  // rooted or a network path
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return true;  // drive
  for (const std::string& part : parts)
    if (part == "..") return true;
  return parts.empty();  // the folder itself
}

}  // namespace
}  // namespace kw::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kw;
  using namespace kw::fuzz;
  if (size == 0) return 0;
  const fs::path client_dir =
      platform::path_from_utf8(client_dirs[data[0] % std::size(client_dirs)]);
  const std::string_view path = as_text(data + 1, size - 1);
  const std::optional<fs::path> result = resolve_client_path(client_dir, path);
  const std::vector<std::string> parts = named_parts(path);
  if (must_refuse(path, parts)) KW_FUZZ_CHECK(!result);
  if (!result) return 0;

  const std::vector<fs::path> folder = folder_components(client_dir);
  const std::vector<fs::path> got(result->begin(), result->end());
  KW_FUZZ_CHECK(got.size() == folder.size() + parts.size());
  KW_FUZZ_CHECK(std::equal(folder.begin(), folder.end(), got.begin()));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const fs::path& added = got[folder.size() + i];
    KW_FUZZ_CHECK(!added.has_root_path() && added.has_filename());
    KW_FUZZ_CHECK(added != "." && added != "..");
    KW_FUZZ_CHECK(platform::path_to_utf8(added) == parts[i]);
  }
  return 0;
}
