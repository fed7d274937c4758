// Client launch: which executable is chosen, what each start outcome does to the launcher, and
// one real start proving the client runs in the folder that holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/client_launch.hpp"
#include "platform/platform.hpp"
#include "support/app_fixture.hpp"
#include "support/testdata.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;
using platform::path_from_utf8;
using platform::path_to_utf8;

// Stands in for the real window and only counts the requests. The tests read closes after
// launch_client returns: 1 means the launcher shut itself because the client was started, 0 means
// it stayed open to show a message.
class RecordingShell : public WindowShell {
 public:
  void minimise() override { ++minimises; }
  void close() override { ++closes; }
  int minimises = 0;
  int closes = 0;
};

// Files and folders (a trailing "/" makes a folder) to create under the temporary root.
void create_entries(const fs::path& root, const std::vector<std::string>& entries) {
  // Files are listed without their parent folders, so write_file is relied on to create those. The
  // content is a mere filler, since nothing made here is ever run.
  for (const auto& entry : entries) {
    if (entry.ends_with('/')) {
      fs::create_directories(root / path_from_utf8(entry));
    } else {
      test::write_file(root / path_from_utf8(entry), "MZ");
    }
  }
}

// One folder layout and the executable that must be found in it. An expected value of nullopt
// means no candidate exists.
struct ResolveCase {
  const char* name;
  std::vector<std::string> entries;     // under the temporary root
  std::string client_dir;               // under the temporary root
  // The temporary root is not known when the table is built, so "@elsewhere/game.exe" is turned
  // into a full path in the loop.
  std::string client_exe;               // "@" at the start: absolute, under the temporary root
  std::optional<std::string> expected;  // under the temporary root
};

// The configured file comes first, then the fallbacks. The rows set rivals side by side to fix
// their order: system/l2.exe beats system/L2.exe, l2.exe and system/l2.bin; l2.exe beats L2.exe;
// L2.exe beats system/l2.bin. Where the file system ignores case, the rows differing only in "l"
// and "L" cannot tell the two names apart.
TEST(LaunchResolve, CandidatesInOrder) {
  const std::vector<ResolveCase> cases = {
      {"empty client_exe names the folder: fallbacks",
       {"клиент/system/l2.exe"},
       "клиент",
       "",
       "клиент/system/l2.exe"},
      {"configured relative file",
       {"клиент/bin/game.exe", "клиент/system/l2.exe"},
       "клиент",
       "bin/game.exe",
       "клиент/bin/game.exe"},
      {"configured absolute file",
       {"elsewhere/game.exe", "клиент/system/l2.exe"},
       "клиент",
       "@elsewhere/game.exe",
       "elsewhere/game.exe"},
      {"absolute missing: system/l2.exe under the folder",
       {"клиент/system/l2.exe"},
       "клиент",
       "@elsewhere/missing.exe",
       "клиент/system/l2.exe"},
      {"missing configured file: first fallback wins",
       {"клиент/system/l2.exe", "клиент/l2.exe", "клиент/system/l2.bin"},
       "клиент",
       "game.exe",
       "клиент/system/l2.exe"},
      {"second fallback",
       {"клиент/system/L2.exe", "клиент/system/l2.bin"},
       "клиент",
       "game.exe",
       "клиент/system/L2.exe"},
      {"system/l2.exe before system/L2.exe",
       {"клиент/system/l2.exe", "клиент/system/L2.exe"},
       "клиент",
       "game.exe",
       "клиент/system/l2.exe"},
      {"l2.exe before L2.exe",
       {"клиент/l2.exe", "клиент/L2.exe", "клиент/system/l2.bin"},
       "клиент",
       "game.exe",
       "клиент/l2.exe"},
      {"L2.exe before system/l2.bin",
       {"клиент/L2.exe", "клиент/system/l2.bin"},
       "клиент",
       "game.exe",
       "клиент/L2.exe"},
      {"only L2.exe at the top: after the three others",
       {"клиент/L2.exe"},
       "клиент",
       "system/l2.exe",
       "клиент/L2.exe"},
      {"last fallback",
       {"клиент/system/l2.bin"},
       "клиент",
       "system/l2.exe",
       "клиент/system/l2.bin"},
      {"folders named like executables are skipped",
       {"клиент/system/l2.exe/", "клиент/l2.exe/", "клиент/system/l2.bin"},
       "клиент",
       "system/l2.exe",
       "клиент/system/l2.bin"},
      {"configured folder is skipped",
       {"клиент/bin/", "клиент/system/l2.exe"},
       "клиент",
       "bin",
       "клиент/system/l2.exe"},
      {"nothing there", {"клиент/system/"}, "клиент", "system/l2.exe", std::nullopt},
      {"missing client folder", {}, "нет такой папки", "system/l2.exe", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new root for each row, so files of an earlier row cannot serve as fallbacks in a later
    // one.
    test::TempDir root;
    create_entries(root.path(), c.entries);
    const std::string exe = c.client_exe.starts_with('@')
                                ? path_to_utf8(root / path_from_utf8(c.client_exe.substr(1)))
                                : c.client_exe;
    const auto found = resolve_client_executable(exe, root / path_from_utf8(c.client_dir));
    SCOPED_TRACE(std::string(c.name) + ": client_exe \"" + c.client_exe + "\", folder \"" +
                 c.client_dir + "\"");
    // Both sides must agree on whether there is a result. After this, a found path implies an
    // expected one, so reading *c.expected below is valid.
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << (found ? path_to_utf8(*found) : "none");
    if (!found) continue;
    // The same file, not the same spelling: a case-insensitive file system finds "L2.exe" as
    // "l2.exe".
    std::error_code ec;
    // With the error code passed in, a path that does not exist gives false and a failed check
    // instead of an exception that would end the remaining rows.
    EXPECT_TRUE(fs::equivalent(*found, root / path_from_utf8(*c.expected), ec))
        << "found " << path_to_utf8(*found) << ", expected " << *c.expected;
  }
}

TEST(LaunchResolve, LinksAreFollowed) {
  test::TempDir root;
  create_entries(root.path(), {"real/game.bin", "client/system/", "client/system/l2.bin"});
  std::error_code ec;
  // Creating links can be refused, for example on Windows without the needed privilege. The test
  // is then skipped, not failed.
  fs::create_symlink(root / "real/game.bin", root / "client/system/l2.exe", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  // This link points at nothing, and it sits between the good link and system/l2.bin in the order
  // of candidates.
  fs::create_symlink(root / "real/missing.bin", root / "client/system/L2.exe", ec);
  ASSERT_FALSE(ec) << ec.message();

  auto found = resolve_client_executable("system/l2.exe", root / "client");
  ASSERT_TRUE(found);
  // The result is the link's own path, not real/game.bin. The working folder is taken from the
  // executable's parent, so resolving the link here would start the client in real/ instead of
  // client/system.
  EXPECT_EQ(*found, (root / "client/system/l2.exe").make_preferred());

  // A dangling link is no file: the next candidate that exists is taken.
  fs::remove(root / "client/system/l2.exe");
  // Only the link was removed, not its target. The configured file and the first fallback are the
  // same path and both are gone now, which leaves the dangling L2.exe to be passed over before
  // l2.bin.
  found = resolve_client_executable("system/l2.exe", root / "client");
  ASSERT_TRUE(found);
  EXPECT_TRUE(fs::equivalent(*found, root / "client/system/l2.bin"));
}

// What a substituted process API saw and answers.
struct FakeProcesses {
  // Empty means the process started; a value is the error that start reports.
  std::optional<platform::SpawnError> start_result;
  // Follows the ShellExecute convention: a value above 32 is success, 32 or less is an error code.
  std::intptr_t runas_result = 0;
  bool canonical_fails = false;
  bool make_executable_fails = false;

  // Arguments are recorded before the answer is given, so failed calls are listed too.
  std::vector<fs::path> made_executable;
  std::vector<std::pair<fs::path, fs::path>> starts, runas_calls;

  // The callbacks capture this and read the answers when they are called. The object must
  // therefore outlive the returned ProcessApi and stay where it is. The canonical answer keeps
  // only the file name, as in /canonical/l2.exe, so a test can see whether the canonical or the
  // found path was passed on.
  ProcessApi api() {
    return ProcessApi{
        .make_executable = [this](const fs::path& path) -> Result<void> {
          made_executable.push_back(path);
          if (make_executable_fails) return Failure{"Operation not permitted (os error 1)"};
          return {};
        },
        .start =
            [this](const fs::path& exe, const fs::path& dir) {
              starts.emplace_back(exe, dir);
              return start_result;
            },
        .runas =
            [this](const fs::path& file, const fs::path& dir) {
              runas_calls.emplace_back(file, dir);
              return runas_result;
            },
        .canonical = [this](const fs::path& path) -> Result<fs::path> {
          if (canonical_fails) return Failure{"no access"};
          return fs::path("/canonical") / path.filename();
        },
    };
  }
};

// A launcher in phase Ready whose client folder holds system/l2.exe.
struct ReadyLauncher {
  ReadyLauncher() {
    // The gui keeps a pointer to this object's own shell member, so a ReadyLauncher must not be
    // copied or moved.
    fixture.gui.shell = &shell;
    test::write_file(fixture.dir / "system/l2.exe", "MZ");
    fixture.app->phase = Phase::Ready;
    // A known text to compare with: after a successful start the status line must still read
    // exactly this.
    fixture.app->status = "Клиент актуален";
  }
  // Paths are compared by spelling in the tests, so the separators are put in the platform's form.
  fs::path exe() const { return (fixture.dir / "system/l2.exe").make_preferred(); }
  test::AppFixture fixture;
  RecordingShell shell;
};

struct OutcomeCase {
  const char* name;
  std::optional<platform::SpawnError> start_result;
  std::intptr_t runas_result;
  bool canonical_fails;
  int closes;
  std::string status;                  // the status line afterwards
  // An empty path differs from none: the shell is asked, but with the path that was found, because
  // the canonical one could not be had.
  std::optional<fs::path> runas_file;  // none: the shell is not asked
};

// Only the elevation error leads to a second attempt through the shell. Either way of starting
// closes the launcher and leaves the status alone; a failure keeps it open and explains itself in
// the status line.
TEST(LaunchClient, StartOutcomes) {
  const platform::SpawnError elevation{
      platform::error_elevation_required,
      "The requested operation requires elevation. (os error 740)"};
  // Results 33 and 32 test both sides of the success limit, and 5 has its own text for a declined
  // request. The last row would succeed with 42 if the shell were asked, so its failure text and
  // zero closes show that other errors never get that far.
  const std::vector<OutcomeCase> cases = {
      {"started", std::nullopt, 0, false, 1, "Клиент актуален", std::nullopt},
      {"elevation, shell starts it", elevation, 42, false, 1, "Клиент актуален",
       fs::path("/canonical/l2.exe")},
      {"elevation, shell result 33", elevation, 33, false, 1, "Клиент актуален",
       fs::path("/canonical/l2.exe")},
      {"elevation, canonical path unknown", elevation, 42, true, 1, "Клиент актуален", fs::path()},
      {"elevation declined", elevation, 5, false, 0,
       "Запуск отменён: клиенту нужны права администратора", fs::path("/canonical/l2.exe")},
      {"elevation, shell fails", elevation, 31, false, 0,
       "Не удалось запустить клиент (код 31). Запустите лаунчер от имени администратора.",
       fs::path("/canonical/l2.exe")},
      {"elevation, shell result 32", elevation, 32, false, 0,
       "Не удалось запустить клиент (код 32). Запустите лаунчер от имени администратора.",
       fs::path("/canonical/l2.exe")},
      {"elevation, shell result 0", elevation, 0, false, 0,
       "Не удалось запустить клиент (код 0). Запустите лаунчер от имени администратора.",
       fs::path("/canonical/l2.exe")},
      {"other start failure",
       platform::SpawnError{193, "%1 is not a valid Win32 application. (os error 193)"}, 42, false,
       0, "Не удалось запустить клиент: %1 is not a valid Win32 application. (os error 193)",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, as launch_client changes the status and the counters.
    ReadyLauncher launcher;
    FakeProcesses processes;
    processes.start_result = c.start_result;
    processes.runas_result = c.runas_result;
    processes.canonical_fails = c.canonical_fails;
    launch_client(*launcher.fixture.app, launcher.fixture.gui, processes.api());

    const LauncherApp& app = *launcher.fixture.app;
    const fs::path working_dir = launcher.exe().parent_path();
    ASSERT_EQ(processes.starts.size(), 1u);
    EXPECT_EQ(processes.starts[0].first, launcher.exe());
    EXPECT_EQ(processes.starts[0].second, working_dir);
    EXPECT_EQ(launcher.shell.closes, c.closes);
    EXPECT_EQ(app.status, c.status);
    // The phase stays Ready even after a failure, and the settings stay shut: they open only when
    // no executable is found.
    EXPECT_EQ(app.phase, Phase::Ready);
    EXPECT_FALSE(app.settings_open);
    if (c.runas_file) {
      ASSERT_EQ(processes.runas_calls.size(), 1u);
      // Without a canonical form the found path itself goes to the shell.
      const fs::path expected_file = c.runas_file->empty() ? launcher.exe() : *c.runas_file;
      EXPECT_EQ(processes.runas_calls[0].first, expected_file);
      EXPECT_EQ(processes.runas_calls[0].second, working_dir);
    } else {
      EXPECT_TRUE(processes.runas_calls.empty());
    }
  }
}

TEST(LaunchClient, StartIsTriedWhenTheRunBitCannotBeSet) {
  // A client folder shared with another account: the file is runnable, but not ours to change.
  ReadyLauncher launcher;
  FakeProcesses processes;
  processes.make_executable_fails = true;
  launch_client(*launcher.fixture.app, launcher.fixture.gui, processes.api());
  // The run bit is attempted once, on the found file. Its failure neither stops the start nor
  // reaches the status line.
  EXPECT_EQ(processes.made_executable, std::vector<fs::path>{launcher.exe()});
  ASSERT_EQ(processes.starts.size(), 1u);
  EXPECT_EQ(processes.starts[0].first, launcher.exe());
  EXPECT_EQ(launcher.shell.closes, 1);
  EXPECT_EQ(launcher.fixture.app->status, "Клиент актуален");
}

TEST(LaunchClient, WorkingFolderIsTheExecutablesFolder) {
  ReadyLauncher launcher;
  // system/l2.exe exists here as well, so falling back to it by mistake would give the folder
  // system and fail the check below.
  test::write_file(launcher.fixture.dir / "bin/x64/game.exe", "MZ");
  launcher.fixture.app->config.client_exe = "bin/x64/game.exe";
  FakeProcesses processes;
  launch_client(*launcher.fixture.app, launcher.fixture.gui, processes.api());
  ASSERT_EQ(processes.starts.size(), 1u);
  EXPECT_EQ(processes.starts[0].second, (launcher.fixture.dir / "bin/x64").make_preferred());
  // Guards the point of the test: passing the client folder itself as the working folder would be
  // wrong for a nested executable.
  EXPECT_NE(processes.starts[0].second, launcher.fixture.app->client_dir);
}

TEST(LaunchClient, MissingClientOpensSettings) {
  // The spaces around " game.exe " must survive into the message, so the setting is not trimmed
  // for display.
  for (const std::string& client_exe :
       std::vector<std::string>{"system/l2.exe", " game.exe ", "C:\\Games\\Клиент\\l2.exe"}) {
    SCOPED_TRACE("client_exe \"" + client_exe + "\"");
    // A bare fixture is used because ReadyLauncher writes system/l2.exe, which would be found as a
    // fallback for all three settings.
    test::AppFixture f;
    RecordingShell shell;
    f.gui.shell = &shell;
    f.app->config.client_exe = client_exe;
    f.app->phase = Phase::Ready;
    FakeProcesses processes;
    launch_client(*f.app, f.gui, processes.api());

    // The text shows the setting as stored, not the paths that were tried.
    EXPECT_EQ(f.app->status,
              "Клиент не найден: " + client_exe + ". Укажите папку клиента в настройках.");
    EXPECT_TRUE(f.app->settings_open);
    ASSERT_TRUE(f.app->edited_config);
    // The settings open on an unchanged copy of the current configuration.
    EXPECT_EQ(*f.app->edited_config, f.app->config);
    EXPECT_EQ(f.app->phase, Phase::Ready);
    EXPECT_TRUE(processes.starts.empty());
    EXPECT_EQ(shell.closes, 0);
  }
}

// The helper program the real start runs: it writes its working folder to cwd.txt there.
std::optional<fs::path> client_helper() {
  const fs::path helper = test::helper_program("kw_test_client");
  // A missing helper gives nullopt, which the test below reports as a failure, not a skip.
  if (!platform::file_info(helper)) return std::nullopt;
  return helper;
}

TEST(LaunchClient, RealStartRunsInTheExecutablesFolder) {
  const auto helper = client_helper();
  ASSERT_TRUE(helper) << "kw_test_client is built beside kw_tests";
  ReadyLauncher launcher;
  const fs::path system_dir = launcher.fixture.dir / "system";
  // ReadyLauncher has already written a filler file at this path, so without overwrite_existing
  // the copy would fail.
  fs::copy_file(*helper, launcher.exe(), fs::copy_options::overwrite_existing);
  // As a download leaves it: without a run bit (on POSIX; nothing to remove on Windows).
  fs::permissions(launcher.exe(),
                  fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::remove);

  // No ProcessApi is passed, so the real one is used. On POSIX a file without a run bit cannot be
  // executed, so a start also proves that the bit was set first.
  launch_client(*launcher.fixture.app, launcher.fixture.gui);
  EXPECT_EQ(launcher.shell.closes, 1) << launcher.fixture.app->status;

  const fs::path report = system_dir / "cwd.txt";
  std::string written;
  // The client is a separate process that nobody waits for, so its report is polled for up to 200
  // × 50 ms, about 10 seconds, ending as soon as there is text.
  for (int i = 0; i < 200 && written.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    written = test::read_file(report);
  }
  ASSERT_FALSE(written.empty()) << "the client wrote no " << path_to_utf8(report);
  while (!written.empty() && (written.back() == '\n' || written.back() == '\r')) written.pop_back();
  // Compared as folders, not as text: the process may report its folder with links resolved or in
  // another spelling.
  EXPECT_TRUE(fs::equivalent(path_from_utf8(written), system_dir)) << "client ran in " << written;
}

}  // namespace
}  // namespace kw
