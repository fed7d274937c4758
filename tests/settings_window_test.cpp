// The settings window: applying, dropping and keeping the edited copy, the folder dialog's
// starting folder, and the drawn window driven by mouse and keyboard.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "main/ui/settings_window.hpp"
#include "platform/platform.hpp"
#include "support/app_fixture.hpp"
#include "support/testdata.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;
using platform::path_from_utf8;
using platform::path_to_utf8;

// The window open with its copy taken out, as draw_settings_window holds it during a frame.
Config take_copy(LauncherApp& app) {
  app.open_settings();
  Config copy = std::move(*app.edited_config);
  app.edited_config.reset();
  return copy;
}

struct ApplyCase {
  const char* name;
  std::string client_dir;  // "@" at the start: absolute, under the temporary folder
  std::string expected;    // under the launcher folder; "@": absolute as given
  bool check;              // "Проверить обновления" instead of "Сохранить"
};

TEST(SettingsWindowApply, SaveAndCheckApplyTheCopy) {
  const std::vector<ApplyCase> cases = {
      {"empty folder: the launcher's own", "", "", false},
      {"spaces only: the launcher's own", "   ", "", false},
      {"relative: under the launcher", "game", "game", false},
      {"relative with spaces around, Cyrillic", " игры/клиент\t", "игры/клиент", true},
      {"absolute: as given", "@elsewhere/клиент", "@", true},
      {"empty folder through the check button", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": client_dir \"" + c.client_dir + "\"");
    test::AppFixture f;
    test::TempDir elsewhere;
    LauncherApp& app = *f.app;
    Config copy = take_copy(app);
    copy.client_dir = c.client_dir.starts_with('@')
                          ? path_to_utf8(elsewhere / path_from_utf8(c.client_dir.substr(1)))
                          : c.client_dir;
    copy.client_exe = "bin/game.exe";
    const fs::path expected_dir = c.expected == "@" ? path_from_utf8(copy.client_dir)
                                  : c.expected.empty() ? f.dir.path()
                                                       : f.dir.path() / path_from_utf8(c.expected);

    finish_settings_frame(app, f.gui, copy, SettingsActions{.save = !c.check, .check = c.check});

    EXPECT_EQ(app.config, copy);
    EXPECT_EQ(settings_json_text(load_settings(app.config_path)), settings_json_text(copy));
    EXPECT_EQ(app.client_dir, expected_dir);
    EXPECT_FALSE(app.settings_open);
    EXPECT_FALSE(app.edited_config);
    EXPECT_EQ(f.seen->update_starts, 1);
    ASSERT_TRUE(f.seen->update_config);
    EXPECT_EQ(*f.seen->update_config, copy);
    EXPECT_EQ(f.seen->update_client_dir, expected_dir);
    EXPECT_EQ(app.phase, Phase::Checking);
    EXPECT_EQ(app.status, "Проверка обновлений…");
  }
}

TEST(SettingsWindowApply, SaveDuringRunStartsNoSecondRun) {
  test::AppFixture f;
  LauncherApp& app = *f.app;
  app.start_update_run(f.gui);
  app.status = "12% · 3/25 · 4.0 МБ/с";
  app.phase = Phase::Updating;
  Config copy = take_copy(app);
  copy.client_dir = "другая";

  finish_settings_frame(app, f.gui, copy, SettingsActions{.save = true});

  EXPECT_EQ(f.seen->update_starts, 1);
  EXPECT_EQ(app.phase, Phase::Updating);
  EXPECT_EQ(app.status, "12% · 3/25 · 4.0 МБ/с");
  EXPECT_EQ(settings_json_text(load_settings(app.config_path)), settings_json_text(copy));
  EXPECT_EQ(app.client_dir, f.dir.path() / "другая");
  EXPECT_FALSE(app.settings_open);
  EXPECT_FALSE(app.edited_config);
}

TEST(SettingsWindowApply, CloseDropsTheCopy) {
  test::AppFixture f;
  LauncherApp& app = *f.app;
  const Config before = app.config;
  const std::string file_before = test::read_file(app.config_path);
  Config copy = take_copy(app);
  copy.client_dir = "D:/Игры";

  // A frame can carry "Закрыть" and no other button.
  finish_settings_frame(app, f.gui, copy, SettingsActions{.close = true});

  EXPECT_FALSE(app.settings_open);
  EXPECT_FALSE(app.edited_config);
  EXPECT_EQ(app.config, before);
  EXPECT_EQ(app.client_dir, f.dir.path());
  EXPECT_EQ(test::read_file(app.config_path), file_before);
  EXPECT_EQ(f.seen->update_starts, 0);
}

TEST(SettingsWindowApply, NoButtonKeepsTheCopyForTheNextFrame) {
  test::AppFixture f;
  LauncherApp& app = *f.app;
  const Config before = app.config;
  Config copy = take_copy(app);
  copy.client_exe = "system/l2.bin";

  finish_settings_frame(app, f.gui, copy, SettingsActions{});

  EXPECT_TRUE(app.settings_open);
  ASSERT_TRUE(app.edited_config);
  EXPECT_EQ(*app.edited_config, copy);
  EXPECT_EQ(app.config, before);
  EXPECT_EQ(f.seen->update_starts, 0);
}

TEST(SettingsFolderDialog, StartFolderWithoutExtendedPrefix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(\\?\C:\Games\Клиент)", R"(C:\Games\Клиент)"},
      {R"(\\?\D:\)", R"(D:\)"},
      {R"(C:\Games\Клиент)", R"(C:\Games\Клиент)"},
      {R"(\\server\share\game)", R"(\\server\share\game)"},
      {R"(\\.\C:\Games)", R"(\\.\C:\Games)"},
      {"/home/player/game", "/home/player/game"},
      {"", ""},
  };
  for (const auto& [start, expected] : cases) {
    EXPECT_EQ(path_to_utf8(without_extended_prefix(path_from_utf8(start))), expected) << "start: " << start;
  }
}

}  // namespace
}  // namespace kw
