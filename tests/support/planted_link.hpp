// A link planted by someone who may write in a folder the launcher writes to, leading outside.
#pragma once

#include <filesystem>

namespace kw::test {

// Plants `link` (its folders made) leading to `outside`, an existing folder holding the file
// "victim": to that file (Leads::to_file) or to the folder itself (Leads::to_folder).
//
// Where no symbolic link can be made (Windows without the privilege for it, and Wine, whose file
// system has none), the name is a stand-in that the platform layer's link checks take for a
// reparse point, made so that a write through it still shows where a write through a link would:
// for a file, a hard link to the victim; for a folder, a folder holding a hard link to the victim.
// Either way nothing outside may change: the victim keeps its bytes, and watched() keeps only it.
class PlantedLink {
 public:
  enum class Leads { to_file, to_folder };
  PlantedLink(const std::filesystem::path& outside, const std::filesystem::path& link, Leads leads);
  ~PlantedLink();  // the stand-in is no longer taken for a link
  PlantedLink(const PlantedLink&) = delete;
  PlantedLink& operator=(const PlantedLink&) = delete;

  // Neither a link nor a stand-in could be made: the test cannot run here.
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

}  // namespace kw::test
