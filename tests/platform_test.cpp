// The platform layer against real files and processes, on both targets (windows under Wine):
// replacing renames, read-only and hidden files, Cyrillic and over-long paths, appends, error
// texts, process start with a working folder, time and the executable's own path.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/child_process.hpp"
#include "support/planted_link.hpp"
#include "support/testdata.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;
using platform::File;
using platform::path_from_utf8;
using platform::path_to_utf8;
using test::TempDir;

void write(const fs::path& path, std::string_view bytes, File::Mode mode = File::Mode::truncate) {
  auto file = File::open(path, mode);
  ASSERT_TRUE(file.ok()) << path_to_utf8(path) << ": " << file.error();
  ASSERT_TRUE(file->write_all(bytes.data(), bytes.size()).ok());
  ASSERT_TRUE(file->close().ok());
}

std::string read(const fs::path& path) {
  auto content = platform::read_file(path);
  EXPECT_TRUE(content.ok()) << path_to_utf8(path) << ": " << content.error();
  return content.ok() ? *content : std::string();
}

void make_read_only(const fs::path& path) {
  // libstdc++ maps "no write permission" to FILE_ATTRIBUTE_READONLY on Windows.
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A folder chain under base whose full path is longer than MAX_PATH (260).
fs::path long_folder(const fs::path& base) {
  fs::path path = base;
  for (int i = 0; path.native().size() <= 300; ++i)
    path /= std::string(40, static_cast<char>('a' + i)) + "-segment";
  return path;
}

TEST(Platform, RenameReplacesAnExistingFile) {
  TempDir dir;
  write(dir / "from.txt", "new content");
  write(dir / "to.txt", "old content that is longer");
  ASSERT_TRUE(platform::rename_replace(dir / "from.txt", dir / "to.txt").ok());
  EXPECT_EQ(read(dir / "to.txt"), "new content");
  EXPECT_FALSE(platform::file_info(dir / "from.txt").has_value());
}

TEST(Platform, RenameReplacesAReadOnlyFile) {
  // MoveFileExW alone refuses a read-only target on Windows (Wine lets it through); the platform
  // layer replaces it on every system, as POSIX rename does.
  TempDir dir;
  write(dir / "from.txt", "new");
  write(dir / "to.txt", "old");
  make_read_only(dir / "to.txt");
  auto renamed = platform::rename_replace(dir / "from.txt", dir / "to.txt");
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  EXPECT_EQ(read(dir / "to.txt"), "new");
  EXPECT_FALSE(platform::file_info(dir / "from.txt").has_value());

  auto missing = platform::rename_replace(dir / "from.txt", dir / "to.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(ends_with(missing.error(), " (os error 2)")) << missing.error();
  EXPECT_EQ(read(dir / "to.txt"), "new");
}

TEST(Platform, RemoveFileDeletesAReadOnlyFile) {
  TempDir dir;
  write(dir / "locked.txt", "x");
  make_read_only(dir / "locked.txt");
  auto removed = platform::remove_file(dir / "locked.txt");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_FALSE(platform::file_info(dir / "locked.txt").has_value());

  auto missing = platform::remove_file(dir / "locked.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(ends_with(missing.error(), " (os error 2)")) << missing.error();
}

TEST(Platform, HiddenFileCanBeTruncatedAgainAndAgain) {
  // The settings file is hidden after every write; CREATE_ALWAYS would refuse it the next time.
  TempDir dir;
  const fs::path path = dir / "launcher.json";
  write(path, "first version, the longest of them");
  platform::set_hidden(path);
  write(path, "second");
  EXPECT_EQ(read(path), "second");
  platform::set_hidden(path);
  write(path, "3rd");
  EXPECT_EQ(read(path), "3rd");
  auto info = platform::file_info(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->length, 3u);
}

// A link planted below the root, to a file or folder outside, meets each operation below the
// root as a link: refused with the link named (a rename of the link itself too, which would give
// another name the link), or, for a rename over it and a delete, acted on as the link itself.
// Nothing outside changes either way.
TEST(Platform, OperationsBelowARootNeverGoThroughALink) {
  using Leads = test::PlantedLink::Leads;
  using Operation = std::function<Result<void>(const fs::path& root)>;
  const auto open = [](File::Mode mode, const char* name) -> Operation {
    return [=](const fs::path& root) -> Result<void> {
      auto file = File::open_below(root, root / name, mode);
      if (!file) return Failure{file.error()};
      return file->write_all("mine", mode == File::Mode::read ? 0 : 4);
    };
  };
  const auto rename_mine = [](const char* to) -> Operation {
    return [=](const fs::path& root) {
      return platform::rename_replace_below(root, root / "mine", root / to);
    };
  };
  struct Case {
    const char* what;
    const char* link;  // below the root
    Leads leads;
    Operation operation;
    bool refused;
  };
  const Case cases[] = {
      {"truncating a link", "f", Leads::to_file, open(File::Mode::truncate, "f"), true},
      {"appending to a link", "f", Leads::to_file, open(File::Mode::append, "f"), true},
      {"reading a link", "f", Leads::to_file, open(File::Mode::read, "f"), true},
      {"a file in a linked folder", "d", Leads::to_folder, open(File::Mode::truncate, "d/new"),
       true},
      {"folders in a linked folder", "d", Leads::to_folder,
       [](const fs::path& root) {
         return platform::create_directories_below(root, root / "d" / "e");
       },
       true},
      {"locking a link", "f", Leads::to_file,
       [](const fs::path& root) -> Result<void> {
         auto lock = platform::FileLock::acquire(root, root / "f", platform::FileLock::Wait::no);
         if (!lock) return Failure{lock.error()};
         return {};
       },
       true},
      {"renaming into a linked folder", "d", Leads::to_folder, rename_mine("d/new"), true},
      {"renaming a link onto a name", "f", Leads::to_file,
       [](const fs::path& root) {
         return platform::rename_replace_below(root, root / "f", root / "new");
       },
       true},
      {"renaming over a link", "f", Leads::to_file, rename_mine("f"), false},
      {"deleting a link", "f", Leads::to_file,
       [](const fs::path& root) { return platform::remove_file_below(root, root / "f"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root, outside;
    test::write_file(outside / "victim", "outside");
    test::write_file(root / "mine", "mine");
    const test::PlantedLink planted(outside.path(), root / c.link, c.leads);
    if (planted.failed()) GTEST_SKIP() << "symbolic links cannot be made here";
    const Result<void> done = c.operation(root.path());
    EXPECT_EQ(test::read_file(outside / "victim"), "outside");
    EXPECT_EQ(std::distance(fs::directory_iterator(planted.watched()), fs::directory_iterator()),
              1);
    if (c.refused) {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error(), "ссылка в пути: " + path_to_utf8(root / c.link));
    } else {
      EXPECT_TRUE(done.ok()) << done.error();
      EXPECT_FALSE(fs::is_symlink(root / "f"));
    }
  }
}

// A folder link the player made (a folder moved to another disk) is followed on the way to a file;
// a link to a file, even the player's, is still never written through.
TEST(Platform, OperationsBelowARootFollowThePlayersFolderLinks) {
  using Leads = test::PlantedLink::Leads;
  using Maker = test::PlantedLink::Maker;
  struct Case {
    const char* what;
    const char* link;
    Leads leads;
    std::function<Result<void>(const fs::path& root)> operation;
    const char* written;  // below the link: the file the operation made; nullptr: refused
  };
  const Case cases[] = {
      {"a file in a linked folder", "d", Leads::to_folder,
       [](const fs::path& root) -> Result<void> {
         auto file = File::open_below(root, root / "d" / "new", File::Mode::truncate);
         if (!file) return Failure{file.error()};
         return file->write_all("mine", 4);
       },
       "new"},
      {"folders in a linked folder", "d", Leads::to_folder,
       [](const fs::path& root) {
         return platform::create_directories_below(root, root / "d" / "e" / "f");
       },
       "e"},
      {"renaming into a linked folder", "d", Leads::to_folder,
       [](const fs::path& root) {
         return platform::rename_replace_below(root, root / "mine", root / "d" / "new");
       },
       "new"},
      {"truncating the player's link to a file", "f", Leads::to_file,
       [](const fs::path& root) -> Result<void> {
         auto file = File::open_below(root, root / "f", File::Mode::truncate);
         if (!file) return Failure{file.error()};
         return {};
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root, outside;
    test::write_file(outside / "victim", "outside");
    test::write_file(root / "mine", "mine");
    const test::PlantedLink link(outside.path(), root / c.link, c.leads, Maker::player);
    if (link.failed()) GTEST_SKIP() << "symbolic links cannot be made here";
    const Result<void> done = c.operation(root.path());
    EXPECT_EQ(test::read_file(outside / "victim"), "outside");
    if (c.written) {
      EXPECT_TRUE(done.ok()) << done.error();
      EXPECT_TRUE(fs::exists(link.watched() / c.written));
    } else {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error(), "ссылка в пути: " + path_to_utf8(root / c.link));
    }
  }
}

// The player's link to a folder of another user: that folder is not the player's to write in
// through the client folder.
TEST(Platform, ThePlayersLinkToAnotherUsersFolderIsRefused) {
  TempDir root, outside;
  test::write_file(outside / "victim", "outside");
  const test::PlantedLink link(outside.path(), root / "d", test::PlantedLink::Leads::to_folder,
                               test::PlantedLink::Maker::player);
  if (link.failed() || link.stand_in()) GTEST_SKIP() << "symbolic links cannot be made here";
  if (!test::give_to_other_user(outside.path()))
    GTEST_SKIP() << "a folder cannot be handed to another user here";
  const Result<void> done = platform::create_directories_below(root.path(), root / "d" / "e");
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "ссылка в пути: " + path_to_utf8(root / "d"));
  EXPECT_FALSE(fs::exists(outside / "e"));
}

TEST(Platform, CyrillicPathsWork) {
  TempDir dir;
  const fs::path client = dir / path_from_utf8("Иван/Игры/Клиент");
  ASSERT_TRUE(platform::create_directories(client).ok());
  const fs::path file = client / path_from_utf8("файл.txt");
  write(file, "привет");
  EXPECT_EQ(read(file), "привет");
  ASSERT_TRUE(platform::rename_replace(file, client / path_from_utf8("ещё.txt")).ok());
  EXPECT_EQ(read(client / path_from_utf8("ещё.txt")), "привет");
  EXPECT_FALSE(platform::file_info(file).has_value());

  // The names on disk are the real ones, not code-page replacements.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / path_from_utf8("Иван/Игры")))
    names.push_back(path_to_utf8(entry.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"Клиент"});
  EXPECT_TRUE(ends_with(path_to_utf8(client), "Клиент"));
  auto canonical = platform::canonical_path(client / path_from_utf8("ещё.txt"));
  ASSERT_TRUE(canonical.ok()) << canonical.error();
  EXPECT_TRUE(ends_with(path_to_utf8(*canonical), "ещё.txt")) << path_to_utf8(*canonical);
}

TEST(Platform, PathsLongerThanMaxPathWork) {
  TempDir dir;
  const fs::path folder = long_folder(dir.path());
  ASSERT_GT(folder.native().size(), 300u);
  auto made = platform::create_directories(folder);
  ASSERT_TRUE(made.ok()) << made.error();
  auto info = platform::file_info(folder);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->is_directory);

  const fs::path file = folder / "client-file.bin";
  write(file, "deep");
  write(file, "er", File::Mode::append);
  EXPECT_EQ(read(file), "deeper");
  ASSERT_TRUE(platform::rename_replace(file, folder / "renamed.bin").ok());
  EXPECT_EQ(platform::file_info(folder / "renamed.bin").value_or(platform::FileInfo{}).length, 6u);
  // Wine's GetFinalPathNameByHandleW stops at MAX_PATH (Windows does not): a failure is allowed,
  // and the launcher then uses the path as found.
  if (auto canonical = platform::canonical_path(folder / "renamed.bin"); canonical.ok()) {
    EXPECT_TRUE(ends_with(path_to_utf8(*canonical), "renamed.bin")) << path_to_utf8(*canonical);
  }
  ASSERT_TRUE(platform::remove_file(folder / "renamed.bin").ok());
  EXPECT_FALSE(platform::file_info(folder / "renamed.bin").has_value());

  // std::filesystem stops at MAX_PATH on Windows: clear the deep folders through the \\?\ form.
  auto top = platform::canonical_path(dir / *folder.lexically_relative(dir.path()).begin());
  if (top.ok()) {
    std::error_code ec;
    fs::remove_all(*top, ec);
  }
}

TEST(Platform, AppendAndReadRoundTrip) {
  TempDir dir;
  const fs::path path = dir / "log.txt";
  write(path, "one\n", File::Mode::append);  // created when missing
  write(path, "two\n", File::Mode::append);
  {
    // Appends land at the end even after a read handle moved elsewhere.
    auto file = File::open(path, File::Mode::append);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write_all("three\n", 6).ok());
  }
  EXPECT_EQ(read(path), "one\ntwo\nthree\n");

  auto file = File::open(path, File::Mode::read);
  ASSERT_TRUE(file.ok());
  char buffer[5];
  std::string chunks;
  for (;;) {
    auto n = file->read(buffer, sizeof buffer);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    chunks.append(buffer, *n);
  }
  EXPECT_EQ(chunks, "one\ntwo\nthree\n");

  write(path, "short", File::Mode::truncate);
  EXPECT_EQ(read(path), "short");

  auto missing = File::open(dir / "missing.txt", File::Mode::read);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(ends_with(missing.error(), " (os error 2)")) << missing.error();
}

// A reader takes the length of what it reads from its handle: the name may already lead to
// another file (an update replaced it, or a local user swapped it).
TEST(Platform, AHandlesLengthIsItsOwnFilesWhateverTakesItsName) {
  TempDir dir;
  write(dir / "old.pak", "old content");
  auto file = File::open(dir / "old.pak", File::Mode::read);
  ASSERT_TRUE(file.ok());
  // Moved away while open (Windows allows that, though not replacing an open file), and another
  // file written under its name.
  ASSERT_TRUE(platform::rename_replace(dir / "old.pak", dir / "moved.pak").ok());
  write(dir / "old.pak", "new content that is longer");
  const Result<std::uint64_t> length = file->length();
  ASSERT_TRUE(length.ok()) << length.error();
  EXPECT_EQ(*length, 11u);
  EXPECT_EQ(platform::file_info(dir / "old.pak")->length, 26u);
}

TEST(Platform, FoldersAndMetadata) {
  TempDir dir;
  ASSERT_TRUE(platform::create_directories(dir / "a" / "b").ok());
  ASSERT_TRUE(platform::create_directories(dir / "a" / "b").ok());  // already there
  write(dir / "a" / "file", "12345");
  EXPECT_FALSE(platform::create_directories(dir / "a" / "file").ok());
  auto info = platform::file_info(dir / "a" / "file");
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->is_directory);
  EXPECT_EQ(info->length, 5u);
  EXPECT_TRUE(platform::file_info(dir / "a")->is_directory);
  EXPECT_FALSE(platform::file_info(dir / "nothing").has_value());

  auto canonical = platform::canonical_path(dir / "a" / "b" / ".." / "file");
  ASSERT_TRUE(canonical.ok()) << canonical.error();
  if (platform::is_windows) {
    EXPECT_EQ(canonical->native().substr(0, 4), fs::path("\\\\?\\").native());
  }
  EXPECT_EQ(path_to_utf8(canonical->filename()), "file");
  EXPECT_FALSE(platform::canonical_path(dir / "nothing").ok());
}

TEST(Platform, OsErrorTextEndsWithTheCode) {
  for (int code : {2, 5, 740}) {
    const std::string text = platform::os_error_text(code);
    const std::string suffix = " (os error " + std::to_string(code) + ")";
    EXPECT_TRUE(ends_with(text, suffix)) << text;
    EXPECT_GT(text.size(), suffix.size()) << "no message before the code: " << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text[text.size() - suffix.size() - 1], ' ') << text;
  }
}

// Only a regular file is opened, and the open never waits: a FIFO in a file's place is refused at
// once for reading and for writing. What an operator names on a command line may be a pipe, read
// as it comes (read_any).
TEST(Platform, FifosAreRefusedUnlessAnyKindIsAsked) {
  TempDir dir;
  const fs::path fifo = dir / "fifo";
  if (!test::make_fifo(fifo)) {
    GTEST_SKIP() << "no FIFOs on this system";
  }
  for (const File::Mode mode : {File::Mode::read, File::Mode::append, File::Mode::truncate}) {
    auto opened = File::open(fifo, mode);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "не обычный файл: " + path_to_utf8(fifo));
    EXPECT_FALSE(File::open_below(dir.path(), fifo, mode));
  }
  std::thread feeder([&] { std::ofstream(fifo) << "key"; });  // waits for the reader
  const auto read = platform::read_file(fifo, 1024, File::Mode::read_any);
  feeder.join();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "key");
}

// A fresh file takes its name whatever bore it: a file of the launcher's, another name of a file
// outside (a hard link), a FIFO, a link to a file outside. It is then a file of its own: nothing
// outside changes, the name is no link, and a reader opens no FIFO.
TEST(Platform, AFreshFileTakesItsNameWhateverBoreIt) {
  enum class Bearer { nothing, file, hard_link, fifo, link };
  const std::pair<Bearer, const char*> cases[] = {{Bearer::nothing, "nothing"},
                                                  {Bearer::file, "a file"},
                                                  {Bearer::hard_link, "a hard link"},
                                                  {Bearer::fifo, "a FIFO"},
                                                  {Bearer::link, "a link"}};
  for (const bool below : {false, true}) {
    for (const auto& [bearer, what] : cases) {
      SCOPED_TRACE(what);
      SCOPED_TRACE(below ? "open_below" : "open");
      TempDir root, outside;
      test::write_file(outside / "victim", "outside");
      const fs::path name = root / "f";
      std::optional<test::PlantedLink> planted;
      std::error_code error;
      switch (bearer) {
        case Bearer::nothing:
          break;
        case Bearer::file:
          test::write_file(name, "an older, longer file");
          break;
        case Bearer::hard_link:
          fs::create_hard_link(outside / "victim", name, error);
          if (error) GTEST_SKIP() << "no hard links here";
          break;
        case Bearer::fifo:
          if (!test::make_fifo(name)) continue;  // no FIFOs on this system
          break;
        case Bearer::link:
          planted.emplace(outside.path(), name, test::PlantedLink::Leads::to_file);
          if (planted->failed()) GTEST_SKIP() << "symbolic links cannot be made here";
          break;
      }
      auto file = below ? File::open_below(root.path(), name, File::Mode::fresh)
                        : File::open(name, File::Mode::fresh);
      ASSERT_TRUE(file) << file.error();
      ASSERT_TRUE(file->write_all("mine", 4));
      ASSERT_TRUE(file->close());
      EXPECT_EQ(test::read_file(outside / "victim"), "outside");
      EXPECT_FALSE(fs::is_symlink(name));
      EXPECT_EQ(read(name), "mine");
    }
  }
}

// The free space of a real folder's volume is known, of a missing one not; "disk full" is told
// apart from other failures by the system's own codes.
TEST(Platform, FreeDiskSpaceAndFullDiskErrors) {
  TempDir dir;
  const auto free = platform::free_disk_space(dir.path());
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(platform::free_disk_space(dir / "nothing" / "here").has_value());

  const std::vector<int> full =
      platform::is_windows ? std::vector<int>{112, 39} : std::vector<int>{28, 122};
  for (int code : full) EXPECT_TRUE(platform::names_full_disk(platform::os_error_text(code)));
  for (int code : {2, 5, 27})
    EXPECT_FALSE(platform::names_full_disk(platform::os_error_text(code))) << code;
  EXPECT_FALSE(platform::names_full_disk("размер 112 вместо 5000"));
}

TEST(Platform, StartProcessRunsInItsWorkingFolder) {
  TempDir dir;
  const fs::path folder = dir / path_from_utf8("Иван/Игры/Клиент/system");
  ASSERT_TRUE(platform::create_directories(folder).ok());
  const fs::path helper = test::helper_program("kw_test_client");
  ASSERT_TRUE(platform::file_info(helper).has_value()) << path_to_utf8(helper);

  auto error = platform::start_process(helper, folder);
  ASSERT_FALSE(error.has_value()) << error->text;
  const fs::path report = folder / "cwd.txt";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!platform::file_info(report) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string cwd = read(report);
  ASSERT_TRUE(ends_with(cwd, "\n")) << cwd;
  cwd.pop_back();
  auto reported = platform::canonical_path(path_from_utf8(cwd));
  auto expected = platform::canonical_path(folder);
  ASSERT_TRUE(reported.ok()) << cwd << ": " << reported.error();
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(path_to_utf8(*reported), path_to_utf8(*expected));
}

TEST(Platform, StartProcessLeavesTheFilesModesAlone) {
  // Whether a file may run is the caller's decision: the start neither adds a run bit nor
  // starts a file that lacks one.
  if (platform::is_windows) GTEST_SKIP() << "no run bit on Windows";
  TempDir dir;
  const fs::path file = dir / "client";
  fs::copy_file(test::helper_program("kw_test_client"), file);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto error = platform::start_process(file, dir.path());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, EACCES);
  EXPECT_EQ(fs::status(file).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(Platform, StartProcessOfAMissingFileGivesTheCode) {
  TempDir dir;
  auto error = platform::start_process(dir / "missing.exe", dir.path());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, 2);
  EXPECT_EQ(error->text, platform::os_error_text(2));
  EXPECT_TRUE(ends_with(error->text, " (os error 2)")) << error->text;
}

TEST(Platform, OneInstanceClaimPerFolderUntilReleased) {
  TempDir dir;
  const fs::path folder = dir.path() / "Игра";
  const fs::path other = dir.path() / "другая";
  ASSERT_TRUE(platform::create_directories(folder));
  ASSERT_TRUE(platform::create_directories(other));
  ASSERT_TRUE(platform::claim_instance(folder, "Kestrelwind test"));
  // The same folder again (a second launcher would end here; no window of that title exists),
  // also named another way.
  EXPECT_FALSE(platform::claim_instance(folder, "Kestrelwind test"));
  EXPECT_FALSE(platform::claim_instance(folder / "system" / "..", "Kestrelwind test"));
  platform::release_instance();
  ASSERT_TRUE(platform::claim_instance(other, "Kestrelwind test"));
  platform::release_instance();
  ASSERT_TRUE(platform::claim_instance(folder, "Kestrelwind test"));
  platform::release_instance();
}

TEST(Platform, InstanceKeysNameFoldersApart) {
  const std::string key = platform::instance_key("C:\\games\\kestrelwind");
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_EQ(platform::instance_key("C:\\games\\kestrelwind"), key);
  EXPECT_NE(platform::instance_key("C:\\games\\kestrelwind2"), key);
  EXPECT_NE(platform::instance_key(""), key);
  // A launcher of another build must find the claim of this one: the key never changes.
  EXPECT_EQ(key, "af3cc9c662c2a76f");
  EXPECT_EQ(platform::instance_key("/home/player/games/kestrelwind"), "57c2de3f1eeb9de8");
}

// A button the taskbar makes after states were set (the window had only just been shown, or the
// taskbar restarted) gets the last state again, unless there is nothing to show on it.
TEST(Platform, NewTaskbarButtonsGetTheLastStateAgain) {
  using platform::TaskbarCall;
  using platform::TaskbarProgress;
  struct Step {
    bool new_button;  // else a state is asked for
    TaskbarProgress progress;
    int percent;
    std::optional<TaskbarCall> call;  // what is sent
  };
  const TaskbarProgress none = TaskbarProgress::none, busy = TaskbarProgress::indeterminate,
                        normal = TaskbarProgress::normal, error = TaskbarProgress::error;
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a button before any state", {{true, none, 0, std::nullopt}}},
      {"busy, then the button",
       {{false, busy, 0, TaskbarCall{busy, std::nullopt}},
        {true, none, 0, TaskbarCall{busy, std::nullopt}}}},
      {"the last of several states, on every new button",
       {{false, busy, 0, TaskbarCall{busy, std::nullopt}},
        {false, normal, 40, TaskbarCall{normal, 40}},
        {true, none, 0, TaskbarCall{normal, 40}},
        {false, normal, 75, TaskbarCall{normal, 75}},
        {true, none, 0, TaskbarCall{normal, 75}},
        {true, none, 0, TaskbarCall{normal, 75}}}},
      {"cleared before the button: nothing to show on it",
       {{false, normal, 40, TaskbarCall{normal, 40}},
        {false, none, 0, TaskbarCall{none, std::nullopt}},
        {true, none, 0, std::nullopt}}},
      {"the error state stays on a new button",
       {{false, error, 100, TaskbarCall{error, 100}}, {true, none, 0, TaskbarCall{error, 100}}}},
      {"values held to 0-100; only normal and error carry one",
       {{false, normal, -5, TaskbarCall{normal, 0}},
        {false, error, 250, TaskbarCall{error, 100}},
        {true, none, 0, TaskbarCall{error, 100}},
        {false, busy, 60, TaskbarCall{busy, std::nullopt}},
        {true, none, 0, TaskbarCall{busy, std::nullopt}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TaskbarButtonMemory memory;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const Step& step = c.steps[i];
      const std::optional<TaskbarCall> sent =
          step.new_button ? memory.on_new_button()
                          : std::optional(memory.ask(step.progress, step.percent));
      EXPECT_EQ(sent, step.call);
    }
  }
}

// Standard error redirected to a file: each diagnostic is its line's bytes and a line end, as
// they are (never UTF-16, never another code page, invalid UTF-8 left alone), one after the other;
// a line redrawn in place is "\r" and its bytes.
TEST(Platform, DiagnosticsToAFileAreTheLinesBytes) {
  std::string long_line;
  while (long_line.size() < 100000) long_line += "Обновление № 5 — 20 €; ";
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"ascii", "update check failed: HTTP 404"},
      {"cyrillic", "version probe failed: сеть: соединение сброшено"},
      {"symbols and letters", "№ ₽ € ™ → − «» ąłż řů ğış αβΩ"},
      {"invalid utf-8", std::string("download a\xff\xfe.bin: \xc3")},
      {"empty", ""},
      {"longer than a console write", long_line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "stderr.txt";
    std::FILE* stream = std::fopen(path_to_utf8(path).c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    platform::write_diagnostic(c.line, stream);
    platform::write_diagnostic("second", stream);
    // A line redrawn in place (a progress bar) is there at once, though no line end follows.
    platform::redraw_diagnostic_line(c.line, stream);
    EXPECT_EQ(read(path), c.line + "\nsecond\n\r" + c.line);
    platform::redraw_diagnostic_line("drawn again", stream);
    platform::write_diagnostic("", stream);
    ASSERT_EQ(std::fclose(stream), 0);
    EXPECT_EQ(read(path), c.line + "\nsecond\n\r" + c.line + "\rdrawn again\n");
  }
}

TEST(Platform, LocalTimeIsSane) {
  const auto now = platform::local_time();
  EXPECT_GE(now.year, 2024);
  EXPECT_LE(now.year, 2200);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_GE(now.day, 1);
  EXPECT_LE(now.day, 31);
  EXPECT_GE(now.hour, 0);
  EXPECT_LE(now.hour, 23);
  EXPECT_GE(now.minute, 0);
  EXPECT_LE(now.minute, 59);
  EXPECT_GE(now.second, 0);
  EXPECT_LE(now.second, 60);
}

TEST(Platform, ExecutablePathAndArguments) {
  auto self = platform::executable_path();
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(self->is_absolute()) << path_to_utf8(*self);
  auto info = platform::file_info(*self);
  ASSERT_TRUE(info.has_value()) << path_to_utf8(*self);
  EXPECT_FALSE(info->is_directory);
  EXPECT_EQ(path_to_utf8(self->stem()), "kw_tests");

  const auto args = platform::command_line_arguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args.front().find("kw_tests"), std::string::npos) << args.front();
}

TEST(Platform, Utf8PathRoundTrip) {
  for (const char* text : {"", "plain", "Иван/Игры/Клиент", "emoji 🎮 and ä"}) {
    EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
  }
}

// The names Windows registers its fonts under, as the fallback fonts are looked up by them.
TEST(Platform, RegisteredFontNamesGiveTheFaceOfAFamily) {
  struct Case {
    const char* name;
    const char* family;
    int face;
  };
  const Case cases[] = {
      {"Segoe UI Symbol (TrueType)", "Segoe UI Symbol", 0},
      {"Microsoft YaHei & Microsoft YaHei UI (TrueType)", "Microsoft YaHei UI", 1},
      {"Yu Gothic Regular & Yu Gothic UI Regular (TrueType)", "Yu Gothic UI", 1},
      {"MS Gothic & MS UI Gothic & MS PGothic (TrueType)", "MS UI Gothic", 1},
      {"segoe ui emoji (TrueType)", "Segoe UI Emoji", 0},
      {"Malgun Gothic", "Malgun Gothic", 0},  // no format
      // Not the family: another weight, another family it begins with, a longer name.
      {"Yu Gothic Bold & Yu Gothic UI Semibold & Yu Gothic UI Bold (TrueType)", "Yu Gothic UI", -1},
      {"Microsoft YaHei Bold & Microsoft YaHei UI Bold (TrueType)", "Microsoft YaHei UI", -1},
      {"Segoe UI Symbol (TrueType)", "Segoe UI", -1},
      {"Segoe UI (TrueType)", "Segoe UI Symbol", -1},
      {"", "Segoe UI Symbol", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::registered_face(c.name, c.family), c.face) << c.name << " / " << c.family;
}

// A written file let go for a batch's flush: on POSIX a small one on the folder's file system
// is closed at once and the batch's one syncfs still covers it, alone or beside a large file
// that stays open for its own flush; Windows keeps every file open for its FlushFileBuffers.
TEST(Platform, AFileLetGoForABatchFlushIsClosedOnlyWhereItsFlushNeedsNoHandle) {
  constexpr std::size_t large = 2 << 20;
  for (const std::vector<std::size_t>& sizes :
       {std::vector<std::size_t>{10}, {10, 20}, {10, large}, {large}}) {
    SCOPED_TRACE(sizes.size());
    TempDir dir;
    platform::FileSystemSync sync(dir.path());
    std::vector<File> files;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto file = File::open(dir / (std::to_string(i) + ".part"), File::Mode::truncate);
      ASSERT_TRUE(file.ok()) << file.error();
      ASSERT_TRUE(file->write_all(std::string(sizes[i], 'x').data(), sizes[i]).ok());
      ASSERT_TRUE(sync.let_go(*file).ok());
      EXPECT_EQ(file->is_open(), platform::is_windows || sizes[i] >= large) << sizes[i];
      files.push_back(std::move(*file));
    }
    std::vector<File*> batch;
    for (File& file : files) batch.push_back(&file);
    for (const Result<void>& result : sync.sync(batch)) EXPECT_TRUE(result.ok()) << result.error();
    for (std::size_t i = 0; i < sizes.size(); ++i)
      EXPECT_EQ(files[i].is_open(), platform::is_windows || sizes[i] >= large);
  }
}

}  // namespace
}  // namespace kw
