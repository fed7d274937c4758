// The *_below operations with the folders on their way held (platform::HeldFolders), on both
// targets (windows under Wine): a held folder that another user moves away and replaces, and
// more folders than are held at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "platform/platform.hpp"
#include "support/planted_link.hpp"
#include "support/testdata.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;
using platform::File;
using platform::HeldFolders;
using platform::path_to_utf8;
using test::TempDir;

std::size_t entries(const fs::path& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

Result<void> write_below(const fs::path& root, const fs::path& path) {
  auto file = File::open_below(root, path, File::Mode::truncate);
  if (!file) return Failure{file.error()};
  return file->write_all("mine", 4);
}

// "d" is reached and held, then moved out of the client folder, and another user's link (or a
// new folder) takes its name. No operation may then reach the moved folder through what it
// holds, nor the link's target: the name is looked at again. Windows keeps a held folder from
// being moved at all.
TEST(HeldFolders, AFolderMovedAwayAfterItWasReachedIsReachedAgain) {
  using Operation = std::function<Result<void>(const fs::path& root)>;
  struct Case {
    const char* what;
    Operation operation;
    const char* made;  // in the new "d" when the name is a new folder
  };
  const Case cases[] = {
      {"a file", [](const fs::path& root) { return write_below(root, root / "d" / "new"); }, "new"},
      {"folders",
       [](const fs::path& root) {
         return platform::create_directories_below(root, root / "d" / "e");
       },
       "e"},
      {"a rename into it",
       [](const fs::path& root) {
         return platform::rename_replace_below(root, root / "mine", root / "d" / "new");
       },
       "new"},
      {"a rename within it",
       [](const fs::path& root) {
         return platform::rename_replace_below(root, root / "d" / "x", root / "d" / "new");
       },
       nullptr},
  };
  for (const bool by_link : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(by_link ? "a link in its place" : "a new folder");
      TempDir root, moved_to, outside;
      test::write_file(root / "mine", "mine");
      test::write_file(outside / "victim", "outside");
      const HeldFolders held(root.path());
      ASSERT_TRUE(platform::create_directories_below(root.path(), root / "d").ok());
      ASSERT_TRUE(write_below(root.path(), root / "d" / "x").ok());

      std::error_code moved;
      fs::rename(root / "d", moved_to / "d", moved);
      if (moved) {
        EXPECT_TRUE(platform::is_windows) << moved.message();
        EXPECT_TRUE(c.operation(root.path()).ok());
        EXPECT_EQ(entries(moved_to.path()), 0u);
        continue;
      }
      if (by_link) {
        const test::PlantedLink planted(outside.path(), root / "d",
                                        test::PlantedLink::Leads::to_folder);
        if (planted.failed()) GTEST_SKIP() << "symbolic links cannot be made here";
        const Result<void> done = c.operation(root.path());
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error(), "ссылка в пути: " + path_to_utf8(root / "d"));
        EXPECT_EQ(entries(planted.watched()), 1u);
      } else {
        fs::create_directory(root / "d");
        const Result<void> done = c.operation(root.path());
        if (c.made) {
          EXPECT_TRUE(done.ok()) << done.error();
          EXPECT_TRUE(fs::exists(root / "d" / c.made));
        } else {
          EXPECT_FALSE(done.ok());  // "x" stayed in the moved folder
        }
      }
      EXPECT_EQ(entries(moved_to / "d"), 1u);  // "x" alone
      EXPECT_EQ(test::read_file(outside / "victim"), "outside");
    }
  }
}

// With room for one folder, every operation lets go of the one before: each still reaches its
// own, a rename between two folders too, whose source folder is let go while its target is
// reached.
TEST(HeldFolders, MoreFoldersThanAreHeld) {
  TempDir root;
  const HeldFolders held(root.path(), 1);
  for (const char* name : {"f0", "f1"}) {
    for (const char* folder : {"a/b", "c", "a/b", "c/d/e"}) {
      const fs::path file = root / folder / name;
      ASSERT_TRUE(platform::create_directories_below(root.path(), file.parent_path()).ok());
      ASSERT_TRUE(write_below(root.path(), file).ok()) << path_to_utf8(file);
    }
  }
  const Result<void> renamed =
      platform::rename_replace_below(root.path(), root / "a" / "b" / "f0", root / "c" / "d" / "g");
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  EXPECT_EQ(test::read_file(root / "c" / "d" / "g"), "mine");
  EXPECT_FALSE(fs::exists(root / "a" / "b" / "f0"));
  ASSERT_TRUE(platform::remove_file_below(root.path(), root / "c" / "f1").ok());
  EXPECT_EQ(entries(root / "a" / "b"), 1u);  // f1
  EXPECT_EQ(entries(root / "c"), 2u);        // f0, d
  EXPECT_EQ(entries(root / "c" / "d" / "e"), 2u);
}

}  // namespace
}  // namespace kw
