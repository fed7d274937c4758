// Walking a client folder for kwpack manifest and kwpack patch.
#include "client_tree.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>

#include "platform/platform.hpp"
#include "updater/manifest.hpp"
#include "updater/text.hpp"

namespace kw::kwpack {

namespace fs = std::filesystem;

namespace {

// Why Windows could not store this one part of a path, or empty when it can.
std::string part_problem(std::string_view part) {
  for (char c : part) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
    // characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "U+%04X", byte);
      return std::string("the name holds the control character ") + code +
             ", which Windows does not allow";
    }
    // The other separators are not listed because path_problem has dealt with "\", ":" and "/"
    // before it hands over a part.
    if (std::string_view("?*<>|\"").find(c) != std::string_view::npos)
      return std::string("the name holds a '") + c + "', which Windows does not allow";
  }
  if (part.ends_with('.') || part.ends_with(' '))
    return "the name ends with a dot or a space, which Windows drops";
  // Counted in UTF-16 units, not bytes: a name of 200 Cyrillic letters takes 400 bytes in UTF-8
  // but 200 units, and passes.
  if (const std::size_t units = count_utf16_units(part); units > 255)
    return "a name of " + std::to_string(units) + " characters; Windows allows at most 255";
  return {};
}

// Bytes that would break the one line of a message, as \xNN.
std::string printable(std::string_view text) {
  std::string shown;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes of multi-byte UTF-8 characters pass unchanged, so such names stay readable; a line
    // feed becomes \x0A.
    if (byte >= 0x20 && byte != 0x7F) {
      shown += c;
      continue;
    }
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02X", byte);
    shown += escape;
  }
  return shown;
}

// Windows paths longer than this need the system's long-path support.
constexpr std::size_t windows_max_path = 259;
constexpr std::string_view part_suffix = ".kwpart";

// State of one recursive walk: folder and entry call each other and collect into tree. The root
// must be canonical, because link targets are compared with it in canonical form. Something
// skipped is noted and the walk goes on, while a Failure ends it at every level.
struct Walk {
  fs::path root;
  ClientTree tree;

  // The prefix is empty for the root and ends in "/" below it, so "sub/" and "a.dat" give the
  // client path "sub/a.dat" on each platform.
  Result<void> folder(const fs::path& dir, const std::string& prefix) {
    std::error_code error;
    // A failed open or increment also ends the loop, so error must be checked after it; otherwise
    // an unreadable folder would look like an empty or shorter one.
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
      Result<void> added = entry(*it, prefix + platform::path_to_utf8(it->path().filename()));
      if (!added) return added;
    }
    if (error) return Failure{platform::path_to_utf8(dir) + ": " + error.message()};
    return {};
  }

  Result<void> entry(const fs::directory_entry& entry, const std::string& path) {
    std::error_code error;
    // symlink_status describes the link itself. A status that follows links would report a linked
    // folder as a folder, and the walk would descend into it.
    const fs::file_status own = entry.symlink_status(error);
    if (error) return Failure{printable(path) + ": " + error.message()};
    fs::path file = entry.path();
    if (fs::is_symlink(own)) {
      // A link stands for its target only when the target is a file of this same client, so
      // the manifest never publishes anything from outside the folder.
      const fs::path target = fs::canonical(entry.path(), error);
      // A link that cannot be resolved, such as a dangling one, is skipped with the same message
      // as one that leads outside.
      if (error || !is_inside(root, target)) {
        tree.skipped.push_back(printable(path) + ": a link that leads outside the client folder");
        return {};
      }
      // A folder reached twice would be listed twice, or forever through a link to its parent.
      if (!fs::is_regular_file(fs::status(target, error))) {
        tree.skipped.push_back(printable(path) + ": a link to something other than a file");
        return {};
      }
      // From here the size and source come from the target, while the listed path stays the link's
      // own.
      file = target;
      // Web servers that refuse links (nginx's disable_symlinks, as the guide sets it) answer 403.
      tree.warnings.push_back(
          printable(path) +
          ": a link, listed as the file it leads to; a web server that does not follow links "
          "refuses it: put a copy of the file in its place");
    } else if (fs::is_directory(own)) {
      return folder(entry.path(), path + "/");
    } else if (!fs::is_regular_file(own)) {
      tree.skipped.push_back(printable(path) + ": neither a file nor a folder");
      return {};
    }
    // Checked only for files that will be listed, so a skipped entry or an empty folder with a bad
    // name does not fail the scan. Folder names are covered as parts of their files' paths.
    if (const std::string problem = path_problem(path); !problem.empty())
      return Failure{printable(path) + ": " + problem};
    const std::optional<platform::FileInfo> info = platform::file_info(file);
    if (!info) return Failure{printable(path) + ": cannot read its size"};
    tree.files.push_back({path, file, info->length});
    return {};
  }
};

}  // namespace

std::string path_problem(const std::string& path) {
  if (!is_valid_utf8(path)) return "the name is not valid UTF-8";
  // The launcher reads "\" as a folder separator.
  if (path.find('\\') != std::string::npos) return "the name holds a '\\'";
  // Each part's own problem first: it says more than the launcher's refusal of the whole path.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (std::string problem = part_problem(std::string_view(path).substr(start, slash - start));
        !problem.empty())
      return problem;
    start = slash + 1;
  }
  if (!client_relative_path(path))
    return "the launcher refuses this path (a \":\", a device name such as CON or NUL, or a name "
           "made only of dots "
           "and spaces)";
  return {};
}

std::optional<std::string> long_path_warning(const std::string& client_name,
                                             const std::string& path) {
  // Measures the path in an assumed install folder. The fixed text takes 17 characters, so the
  // client name and path may have 242 together: that makes 259 and passes, while one more gives
  // the warning.
  std::string windows_path = "C:\\Games\\" + client_name + "\\" + path + std::string(part_suffix);
  std::replace(windows_path.begin(), windows_path.end(), '/', '\\');
  const std::size_t length = count_utf16_units(windows_path);
  if (length <= windows_max_path) return std::nullopt;
  return path + ": " + std::to_string(length) + " characters as " + windows_path +
         " (its part file while it downloads), over Windows' limit of 260: players' launchers then "
         "depend on "
         "long-path support";
}

// Compares whole path components, so /srv/client2 is not inside /srv/client although the text
// begins the same. The folder itself does not count as inside. Nothing is resolved here, so both
// paths must already be canonical.
bool is_inside(const fs::path& folder, const fs::path& path) {
  const auto [in_folder, in_path] =
      std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return in_folder == folder.end() && in_path != path.end();
}

Result<ClientTree> scan_client(const fs::path& root) {
  std::error_code error;
  // On failure canonical returns an empty path and sets error, which is why error is checked
  // before the root is used.
  Walk walk{fs::canonical(root, error), {}};
  if (error) return Failure{platform::path_to_utf8(root) + ": " + error.message()};
  if (!fs::is_directory(walk.root, error))
    return Failure{platform::path_to_utf8(root) + ": not a folder"};
  if (Result<void> walked = walk.folder(walk.root, ""); !walked) return Failure{walked.error()};

  std::sort(walk.tree.skipped.begin(), walk.tree.skipped.end());
  // Sorts the link warnings only; long-path warnings are appended later, in the order of the
  // sorted files.
  std::sort(walk.tree.warnings.begin(), walk.tree.warnings.end());
  const std::string client_name = platform::path_to_utf8(walk.root.filename());
  std::vector<ClientFile>& files = walk.tree.files;
  // Directory iteration has no defined order, so sorting makes the result repeatable.
  std::sort(files.begin(), files.end(),
            [](const ClientFile& a, const ClientFile& b) { return a.path < b.path; });
  // The launcher folds ASCII case when it matches paths, and Windows folders do too.
  std::map<std::string, const std::string*> keys;
  for (const ClientFile& file : files) {
    // The map points at paths inside files, so that vector must not be changed or reordered during
    // this loop. "Data/a.dat" and "data/a.dat" share a key, and the second one fails the scan.
    const auto [other, added] = keys.emplace(path_key(file.path), &file.path);
    if (!added)
      return Failure{*other->second + " and " + file.path +
                     ": names that differ only in letter case"};
    if (auto warning = long_path_warning(client_name, file.path))
      walk.tree.warnings.push_back(std::move(*warning));
  }
  // A member of a local is not moved implicitly on return; without std::move the whole tree would
  // be copied.
  return std::move(walk.tree);
}

}  // namespace kw::kwpack
