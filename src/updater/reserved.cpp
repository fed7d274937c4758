// Reserved paths are compared as keys: the path the file system reports for its deepest existing
// part, the rest appended as given, "/" as the separator, in the file system's case rule.
#include "updater/reserved.hpp"

#include <algorithm>

#include "kw/build_config.hpp"
#include "platform/platform.hpp"

namespace kw {

namespace fs = std::filesystem;

namespace {

std::string key_text(const fs::path& path) {
  std::string text = platform::file_name_key(platform::path_to_utf8(path));
  if constexpr (platform::is_windows) std::replace(text.begin(), text.end(), '\\', '/');
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The key of a name in the folder whose key is `folder`.
std::string key_in(const std::string& folder, const fs::path& name) {
  std::string key = folder;
  if (!key.ends_with('/')) key += '/';
  return key + key_text(name);
}

// The existing part as the file system reports it (resolving links, case and short names);
// when that cannot be had, as written, made absolute. A missing name in an existing folder is
// judged by `folders`' key of that folder, which learns it otherwise.
std::string key_of(const fs::path& path, ReservedPaths::FolderKeys* folders = nullptr) {
  fs::path existing = path;
  fs::path rest;
  while (!platform::file_info(existing)) {
    if (!existing.has_relative_path()) break;  // nothing of it exists, not even the root
    if (folders && rest.empty() && path.has_filename()) {
      if (const std::string* known = folders->find(path.parent_path()))
        return key_in(*known, path.filename());
    }
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  auto resolved = platform::canonical_path(existing);
  if (!resolved) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return key_text((error ? path : absolute).lexically_normal());
  }
  if (folders && rest == path.filename() && existing == path.parent_path()) {
    std::string folder = key_text(*resolved);
    std::string key = key_in(folder, rest);
    folders->keep(existing, std::move(folder));
    return key;
  }
  return key_text(rest.empty() ? *resolved : *resolved / rest);
}

bool below(const std::string& key, const std::string& folder) {
  return key.size() > folder.size() && key.starts_with(folder) && key[folder.size()] == '/';
}

}  // namespace

ReservedPaths::ReservedPaths(const fs::path& launcher_exe, const fs::path& client_dir) {
  const fs::path folder = launcher_exe.parent_path();
  // The settings and error log of an older launcher, which the start-up moves into place from
  // beside the executable: a served one would become the player's settings.
  for (const fs::path& file : {launcher_exe, fs::path(launcher_exe).replace_extension("new"),
                               fs::path(launcher_exe).replace_extension("old.exe"),
                               fs::path("launcher.json"), fs::path("launcher-errors.log")})
    files_.push_back(key_of(folder / file.filename()));
  for (const fs::path& bookkeeping :
       {folder / "system" / "launcher", client_dir / "system" / "launcher"})
    folders_.push_back(key_of(bookkeeping));
  if constexpr (platform::is_windows) {
    dll_folder_ = key_of(folder);
    std::string_view names = build::launcher_dlls;
    while (!names.empty()) {
      const std::size_t space = names.find(' ');
      const std::string_view name = names.substr(0, space);
      if (!name.empty()) dll_names_.push_back(platform::file_name_key(std::string(name) + ".dll"));
      names = space == std::string_view::npos ? std::string_view() : names.substr(space + 1);
    }
  }
}

const std::string* ReservedPaths::FolderKeys::find(const fs::path& folder) const {
  const auto found = keys_.find(folder.native());
  return found == keys_.end() ? nullptr : &found->second;
}

void ReservedPaths::FolderKeys::keep(const fs::path& folder, std::string key) {
  if (keys_.size() >= 4096) keys_.clear();
  keys_.insert_or_assign(folder.native(), std::move(key));
}

bool ReservedPaths::contains(const fs::path& destination, FolderKeys* folders) const {
  if (files_.empty() && folders_.empty() && !dll_folder_) return false;
  const std::string key = key_of(destination, folders);
  if (std::find(files_.begin(), files_.end(), key) != files_.end()) return true;
  for (const std::string& folder : folders_)
    if (key == folder || below(key, folder)) return true;
  if (dll_folder_) {
    const std::size_t slash = key.rfind('/');
    if (slash != std::string::npos && std::string_view(key).substr(0, slash) == *dll_folder_)
      return std::find(dll_names_.begin(), dll_names_.end(), key.substr(slash + 1)) !=
             dll_names_.end();
  }
  return false;
}

}  // namespace kw
