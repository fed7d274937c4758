// The self-update's swap against a launcher that is really running: Windows refuses to delete or
// overwrite the image of a running process but lets it be renamed, so the running launcher is
// moved aside to the old file and the new file takes its name; the next start's clean-up removes
// the old file once that process has ended. A failed swap leaves the running launcher in place.
// The HTTPS part of the worker is covered by self_update_test.cpp (linux); this file runs the
// file steps on every target, and is the one that matters under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "main/self_update.hpp"
#include "platform/platform.hpp"
#include "support/testdata.hpp"
#include "updater/channel.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A helper program built beside kw_tests; empty when it is missing.
std::string helper_bytes(const std::string& name) {
  return test::read_file(test::helper_program(name));
}

bool present(const fs::path& path) { return platform::file_info(path).has_value(); }

std::string contents(const fs::path& path) {
  auto bytes = platform::read_file(path);
  return bytes.ok() ? *bytes : "<unreadable: " + bytes.error() + ">";
}

void put_executable(const fs::path& path, const std::string& bytes) {
  test::write_file(path, bytes);
  ASSERT_TRUE(platform::make_executable(path).ok());
}

// Repeats `step` until `done` holds, for at most 30 s; whether it came to hold.
bool eventually(
    const std::function<bool()>& done, const std::function<void()>& step = [] {}) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    step();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The launcher's folder with E running: a copy of kw_test_sleeper, which runs until a "stop"
// file appears in its working folder and answers it with a "stopped" file. The new file is a copy
// of kw_test_client, which writes cwd.txt into its working folder when started.
struct RunningLauncher {
  test::TempDir dir, work;
  fs::path exe = dir / (platform::is_windows ? "Kestrelwind.exe" : "kestrelwind");
  fs::path new_file = dir / (platform::is_windows ? "Kestrelwind.new" : "kestrelwind.new");
  fs::path old_file = dir / (platform::is_windows ? "Kestrelwind.old.exe" : "kestrelwind.old.exe");
  std::string running = helper_bytes("kw_test_sleeper");
  std::string published = helper_bytes("kw_test_client");
  bool started = false;

  void start() {
    ASSERT_FALSE(running.empty()) << "kw_test_sleeper is built beside kw_tests";
    ASSERT_FALSE(published.empty()) << "kw_test_client is built beside kw_tests";
    put_executable(exe, running);
    put_executable(new_file, published);
    auto error = platform::start_process(exe, work.path());
    ASSERT_FALSE(error) << error->text;
    started = true;
  }

  void stop() { test::write_file(work / "stop", ""); }
  // Whether the running launcher has seen its stop file and is ending.
  bool stopped() const { return present(work / "stopped"); }

  ~RunningLauncher() {
    if (!started) return;
    stop();
    // Before the folders go: a helper left running would hold the test runner's output open.
    EXPECT_TRUE(eventually([&] { return stopped(); })) << "the running launcher did not end";
    // The temporary folder can go only once the image is no longer in use.
    (void)eventually([&] { return !present(exe) && !present(old_file); },
                     [&] {
                       (void)platform::remove_file(exe);
                       (void)platform::remove_file(old_file);
                     });
  }
};

// The next launcher start's first step, through the worker itself: an address that is not https
// ends it right after the clean-up, before any request.
void next_start_cleanup(const fs::path& exe) {
  SelfUpdateOptions options;
  options.executable = exe;
  options.start = [](const fs::path&) {
    return std::optional<platform::SpawnError>(platform::SpawnError{1, "no"});
  };
  options.exit = [](int) {};
  auto [tx, rx] = make_channel<LauncherStatus>();
  run_self_update(options, "http://127.0.0.1:1/launcher/version.json",
                  "http://127.0.0.1:1/launcher/k.exe", tx, RepaintHandle());
}

TEST(SelfUpdateSwap, RunningLauncherIsReplacedAndItsOldFileGoesAfterItEnds) {
  RunningLauncher launcher;
  ASSERT_NO_FATAL_FAILURE(launcher.start());
  if (platform::is_windows) {
    // The reason for the renames: the running image cannot be deleted.
    EXPECT_FALSE(platform::remove_file(launcher.exe).ok());
  }

  testing::internal::CaptureStderr();
  const SwapOutcome outcome = swap_in_new_launcher(launcher.exe, launcher.new_file);
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_EQ(outcome, SwapOutcome::swapped) << diagnostics;
  EXPECT_EQ(diagnostics, "");
  EXPECT_TRUE(contents(launcher.exe) == launcher.published) << "E does not hold the new build";
  EXPECT_TRUE(contents(launcher.old_file) == launcher.running)
      << "the old file does not hold the running build";
  EXPECT_FALSE(present(launcher.new_file));

  // What the worker does next: the new launcher starts from E while the old image still runs.
  auto error = platform::start_process(launcher.exe, launcher.work.path());
  ASSERT_FALSE(error) << error->text;
  EXPECT_TRUE(eventually([&] { return present(launcher.work / "cwd.txt"); }))
      << "the new launcher did not run";

  if (platform::is_windows) {
    // A start while the old launcher still runs cannot remove its image; it stays for later.
    next_start_cleanup(launcher.exe);
    EXPECT_TRUE(present(launcher.old_file));
  }
  launcher.stop();
  EXPECT_TRUE(eventually([&] { return !present(launcher.old_file); },
                         [&] { next_start_cleanup(launcher.exe); }))
      << "the old file outlived the old launcher";
  EXPECT_TRUE(contents(launcher.exe) == launcher.published) << "the clean-up touched E";
}

TEST(SelfUpdateSwap, FailedSwapKeepsTheRunningLauncher) {
  struct Case {
    const char* name;
    std::function<void(RunningLauncher&)> obstacle;
    SwapOutcome outcome;
    std::string diagnostic;  // the start of the line
  };
  const std::vector<Case> cases = {
      // Neither deleted nor replaced by a rename: a folder that is not empty.
      {"the old file's place is taken by a folder",
       [](RunningLauncher& l) { test::write_file(l.old_file / "keep", "x"); },
       SwapOutcome::running_executable_kept, "launcher update rename failed: "},
      {"the new file is gone",
       [](RunningLauncher& l) { ASSERT_TRUE(platform::remove_file(l.new_file).ok()); },
       SwapOutcome::new_file_refused, "launcher update swap failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningLauncher launcher;
    ASSERT_NO_FATAL_FAILURE(launcher.start());
    ASSERT_NO_FATAL_FAILURE(c.obstacle(launcher));

    testing::internal::CaptureStderr();
    const SwapOutcome outcome = swap_in_new_launcher(launcher.exe, launcher.new_file);
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_TRUE(diagnostics.starts_with(c.diagnostic) && diagnostics.ends_with("\n"))
        << diagnostics;
    EXPECT_TRUE(contents(launcher.exe) == launcher.running) << "E is not the running launcher";
    EXPECT_FALSE(present(launcher.new_file));
    EXPECT_EQ(present(launcher.old_file), c.outcome == SwapOutcome::running_executable_kept);
    std::error_code ec;
    if (c.outcome == SwapOutcome::running_executable_kept) fs::remove_all(launcher.old_file, ec);
  }
}

}  // namespace
}  // namespace kw
