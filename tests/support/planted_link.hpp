// A link in a folder the launcher writes to, leading outside: planted by someone else who may
// write there, or made by the player.
#pragma once

#include <filesystem>

namespace kw::test {

// Plants `link` (its folders made) leading to `outside`, an existing folder holding the file
// "victim": to that file (Leads::to_file) or to the folder itself (Leads::to_folder). Made by
// another user (a link the launcher must never follow; the link is handed to an unprivileged
// user, which takes root), or by the player, the user the tests run as.
//
// Where no symbolic link can be made (Windows without the privilege for it, and Wine, whose file
// system has none), the name is a stand-in that the platform layer's link checks take for a
// reparse point, made so that a write through it still shows where a write through a link would:
// for a file, a hard link to the victim; for a folder, a folder holding a hard link to the victim.
// Another user's folder stand-in is one of the folders of KW_TEST_FOREIGN_FOLDERS (owned by
// another user, made by scripts/run-wine-tests), moved into place.
class PlantedLink {
 public:
  enum class Leads { to_file, to_folder };
  enum class Maker { other_user, player };
  PlantedLink(const std::filesystem::path& outside, const std::filesystem::path& link, Leads leads,
              Maker maker = Maker::other_user);
  ~PlantedLink();  // the stand-in is no longer taken for a link
  PlantedLink(const PlantedLink&) = delete;
  PlantedLink& operator=(const PlantedLink&) = delete;

  // Neither a link nor a stand-in of that maker could be made: the test cannot run here.
  bool failed() const { return failed_; }
  bool stand_in() const { return stand_in_; }
  // The folder whose entries a write through the link would change: `outside`, or for a folder
  // stand-in the stand-in itself.
  const std::filesystem::path& watched() const { return watched_; }

 private:
  std::filesystem::path watched_;
  bool failed_ = false;
  bool stand_in_ = false;
};

// Hands a file or folder (a link itself, not its target) to an unprivileged user; false where that
// cannot be done (it takes root, and POSIX).
bool give_to_other_user(const std::filesystem::path& path);

}  // namespace kw::test
