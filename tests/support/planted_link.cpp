#include "support/planted_link.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/platform.hpp"

#if __has_include(<pwd.h>)
#include <unistd.h>
#endif

namespace kw::test {

namespace fs = std::filesystem;

namespace {

// Moves one of another user's folders (KW_TEST_FOREIGN_FOLDERS) to `to`.
bool take_foreign_folder(const fs::path& to) {
  const char* pool = std::getenv("KW_TEST_FOREIGN_FOLDERS");
  if (pool == nullptr || *pool == '\0') return false;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(platform::path_from_utf8(pool), error)) {
    // A successful rename uses the folder up, so the next call takes another; a failed one moves
    // on to the next entry.
    fs::rename(entry.path(), to, error);
    if (!error) return true;
  }
  return false;
}

}  // namespace

bool give_to_other_user([[maybe_unused]] const fs::path& path) {
#if __has_include(<pwd.h>)
  constexpr uid_t nobody = 65534;  // "nobody"
  // When the tests already run as this user, the change of owner would make nobody else the owner.
  return ::geteuid() != nobody && ::lchown(path.c_str(), nobody, nobody) == 0;
#else
  return false;
#endif
}

PlantedLink::PlantedLink(const fs::path& outside, const fs::path& link, Leads leads, Maker maker)
    : watched_(outside) {
  std::error_code error;
  fs::create_directories(link.parent_path(), error);
  if (leads == Leads::to_folder)
    fs::create_directory_symlink(outside, link, error);
  else
    fs::create_symlink(outside / "victim", link, error);
  if (!error) {
    failed_ = maker == Maker::other_user && !give_to_other_user(link);
    return;
  }
  if (!platform::is_windows) {
    failed_ = true;
    return;
  }
  // The failed symlink's error must go, as the steps below test the same variable.
  error.clear();
  if (leads == Leads::to_folder) {
    if (maker == Maker::other_user) {
      if (!take_foreign_folder(link)) error = std::make_error_code(std::errc::permission_denied);
    } else {
      fs::create_directory(link, error);
    }
    if (!error) fs::create_hard_link(outside / "victim", link / "victim", error);
    watched_ = link;
  } else {
    // A file is never written through a link, whoever made it.
    fs::create_hard_link(outside / "victim", link, error);
  }
  stand_in_ = !error && platform::take_as_reparse_points({link}).ok();
  failed_ = !stand_in_;
}

PlantedLink::~PlantedLink() {
  // The empty list undoes the constructor's call; a real link registered nothing.
  if (stand_in_) (void)platform::take_as_reparse_points({});
}

}  // namespace kw::test
