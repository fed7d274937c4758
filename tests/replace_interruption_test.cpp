// A replacement killed outright: a helper replaces one file over and over (a settings save, a
// download's final replace) and is ended with SIGKILL at a different moment each round. The file
// must then hold one of the two contents, whole: never torn, never missing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "main/settings_file.hpp"
#include "platform/platform.hpp"
#include "support/child_process.hpp"
#include "support/testdata.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int rounds = 24;
constexpr std::size_t content_size = 512 * 1024;  // as in kw_test_replacer

// Waits (bounded) for the helper's "ready" line: the file exists from then on.
bool wait_ready(test::ChildProcess& child, const fs::path& output) {
  for (int i = 0; i < 2000; ++i) {
    if (auto text = platform::read_file(output); text && text->find("ready") != std::string::npos)
      return true;
    if (!child.running()) return false;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

void kill_rounds(const char* mode, const std::function<void(const fs::path&)>& check) {
  if (!test::child_processes_supported()) GTEST_SKIP() << "needs SIGKILL (POSIX)";
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    test::TempDir dir;
    const fs::path target = dir / "file";
    auto child = test::ChildProcess::start(test::helper_program("kw_test_replacer"),
                                           {mode, platform::path_to_utf8(target)}, dir / "output");
    ASSERT_TRUE(child);
    ASSERT_TRUE(wait_ready(*child, dir / "output"));
    // Spread the kills over the rounds of the helper (each takes a few milliseconds).
    std::this_thread::sleep_for(std::chrono::microseconds(round * 397 % 5000));
    child->kill();
    check(target);
  }
}

TEST(ReplaceInterruption, KilledSettingsSaveLeavesOldOrNew) {
  kill_rounds("settings", [](const fs::path& target) {
    const Config loaded = load_settings(target);
    const std::string& exe = loaded.client_exe;
    EXPECT_TRUE(exe == std::string(content_size, 'a') || exe == std::string(content_size, 'b'))
        << "settings read back as "
        << (loaded == default_config() ? "the defaults" : "something else");
  });
}

TEST(ReplaceInterruption, KilledFinalReplaceLeavesOldOrNew) {
  kill_rounds("download", [](const fs::path& target) {
    const auto bytes = platform::read_file(target);
    ASSERT_TRUE(bytes) << "the destination is missing";
    EXPECT_TRUE(*bytes == std::string(content_size, 'a') ||
                *bytes == std::string(content_size, 'b'))
        << "torn: " << bytes->size() << " bytes";
  });
}

}  // namespace
}  // namespace kw
