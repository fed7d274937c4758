// The launcher's own files, which no manifest entry may replace: the running executable and the
// side files of its self-update, the files an older launcher kept beside it (launcher.json,
// launcher-errors.log), its settings folder, and on Windows a DLL beside it under the
// name of one the launcher loads (where the system cannot restrict the search to System32, it
// looks beside the program first). A client folder usually holds the launcher, so without this a
// manifest could swap the launcher past its signed self-update. A game's own DLLs are its files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kw {

class ReservedPaths {
 public:
  ReservedPaths() = default;  // reserves nothing
  // launcher_exe: the running executable; client_dir: the run's client folder, whose
  // system/launcher folder (error log, run lock) is kept from entries as well.
  ReservedPaths(const std::filesystem::path& launcher_exe, const std::filesystem::path& client_dir);

  // What one thread learnt of the folders it asked about: the path the file system reports for
  // each, which resolving anew costs a call for every folder from the file system's root.
  class FolderKeys {
   public:
    const std::string* find(const std::filesystem::path& folder) const;
    void keep(const std::filesystem::path& folder, std::string key);

   private:
    std::unordered_map<std::filesystem::path::string_type, std::string> keys_;  // a few thousand
  };

  // Whether writing `destination` would touch one of the reserved files. Judged on the path
  // the file system reports (links, case and short names resolved), so an alias of a reserved
  // name is refused too. With `folders`, a destination that does not exist yet, in a folder that
  // did, is judged by what `folders` learnt of that folder.
  bool contains(const std::filesystem::path& destination, FolderKeys* folders = nullptr) const;

 private:
  std::vector<std::string> files_;    // as keys (see key_of in the .cpp)
  std::vector<std::string> folders_;  // everything below these
  std::optional<std::string> dll_folder_;
  std::vector<std::string> dll_names_;  // as file name keys
};

}  // namespace kw
