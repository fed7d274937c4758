/*
 * Tries a real symbolic link first and, on Windows alone, falls back to hard links that the
 * platform layer is told to take as reparse points. That marking lasts until the destructor passes
 * an empty list.
 */
#include "support/planted_link.hpp"

#include <system_error>

#include "platform/platform.hpp"

namespace kw::test {

namespace fs = std::filesystem;

PlantedLink::PlantedLink(const fs::path& outside, const fs::path& link, Leads leads)
    : watched_(outside) {
  std::error_code error;
  fs::create_directories(link.parent_path(), error);
  if (leads == Leads::to_folder)
    fs::create_directory_symlink(outside, link, error);
  else
    fs::create_symlink(outside / "victim", link, error);
  if (!error) return;
  if (!platform::is_windows) {
    failed_ = true;
    return;
  }
  // The failed symlink left its code in error, which the steps below test again.
  error.clear();
  if (leads == Leads::to_folder) {
    fs::create_directory(link, error);
    if (!error) fs::create_hard_link(outside / "victim", link / "victim", error);
    watched_ = link;
  } else {
    fs::create_hard_link(outside / "victim", link, error);
  }
  stand_in_ = !error && platform::take_as_reparse_points({link}).ok();
  failed_ = !stand_in_;
}

PlantedLink::~PlantedLink() {
  if (stand_in_) (void)platform::take_as_reparse_points({});
}

}  // namespace kw::test
