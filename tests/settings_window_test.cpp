// The settings window: applying, dropping and keeping the edited copy, the folder dialog's
// starting folder, and the drawn window driven by mouse and keyboard.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "main/ui/paint.hpp"
#include "main/ui/settings_window.hpp"
#include "platform/platform.hpp"
#include "support/app_fixture.hpp"
#include "support/testdata.hpp"
#include "support/ui_harness.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;
using platform::path_from_utf8;
using platform::path_to_utf8;
using test::UiHarness;

// The window open with its copy taken out, as draw_settings_window holds it during a frame.
Config take_copy(LauncherApp& app) {
  // Opening fills edited_config from the settings in force, which the dereference on the next line
  // depends on.
  app.open_settings();
  Config copy = std::move(*app.edited_config);
  // An optional that was moved from still holds a value. The reset makes it empty, so a copy found
  // there after finish_settings_frame was put back by that call.
  app.edited_config.reset();
  return copy;
}

// One row gives the folder text as typed and the folder it must lead to; the launch file is the
// same for all rows.
struct ApplyCase {
  const char* name;
  std::string client_dir;  // "@" at the start: absolute, under the temporary folder
  std::string expected;    // under the launcher folder; "@": absolute as given
  bool check;  // "Проверить обновления" instead of "Сохранить"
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
    // The "@" is cut off and the rest is joined to a second temporary folder, so the absolute path
    // lies outside the launcher's own folder on either platform.
    copy.client_dir = c.client_dir.starts_with('@')
                          ? path_to_utf8(elsewhere / path_from_utf8(c.client_dir.substr(1)))
                          : c.client_dir;
    copy.client_exe = "bin/game.exe";
    // An absolute text is expected unchanged, an empty one as the launcher folder itself, and the
    // rest joined below it. The empty case is kept apart because joining an empty path would add a
    // trailing separator and spoil the comparison.
    const fs::path expected_dir = c.expected == "@"    ? path_from_utf8(copy.client_dir)
                                  : c.expected.empty() ? f.dir.path()
                                                       : f.dir.path() / path_from_utf8(c.expected);

    // Exactly one of the two flags is set, and the checks below are the same for both: each button
    // saves and starts a run.
    finish_settings_frame(app, f.gui, copy, SettingsActions{.save = !c.check, .check = c.check});

    // The settings keep the text as typed, spaces included; trimming and resolving show only in
    // app.client_dir below.
    EXPECT_EQ(app.config, copy);
    EXPECT_EQ(settings_json_text(load_settings(app.config_path)), settings_json_text(copy));
    EXPECT_EQ(app.client_dir, expected_dir);
    EXPECT_FALSE(app.settings_open);
    EXPECT_FALSE(app.edited_config);
    EXPECT_EQ(f.seen->update_starts, 1);
    ASSERT_TRUE(f.seen->update_config);
    // The run must get the new settings and the new folder, so both have to be in force before it
    // starts.
    EXPECT_EQ(*f.seen->update_config, copy);
    EXPECT_EQ(f.seen->update_client_dir, expected_dir);
    EXPECT_EQ(app.phase, Phase::Checking);
    EXPECT_EQ(app.status, "Проверка обновлений…");
  }
}

TEST(SettingsWindowApply, SaveDuringRunStartsNoSecondRun) {
  test::AppFixture f;
  LauncherApp& app = *f.app;
  // This run is the one that update_starts counts; the number must still be 1 after the save.
  app.start_update_run(f.gui);
  // Status and phase are set by hand to a run in mid-progress, so a save that reset them to the
  // checking state would show.
  app.status = "12% · 3/25 · 4.0 МБ/с";
  app.phase = Phase::Updating;
  Config copy = take_copy(app);
  copy.client_dir = "другая";

  finish_settings_frame(app, f.gui, copy, SettingsActions{.save = true});

  EXPECT_EQ(f.seen->update_starts, 1);
  EXPECT_EQ(app.phase, Phase::Updating);
  EXPECT_EQ(app.status, "12% · 3/25 · 4.0 МБ/с");
  // The run holds back only the new check: the file is written and the folder changes at once.
  EXPECT_EQ(settings_json_text(load_settings(app.config_path)), settings_json_text(copy));
  EXPECT_EQ(app.client_dir, f.dir.path() / path_from_utf8("другая"));
  EXPECT_FALSE(app.settings_open);
  EXPECT_FALSE(app.edited_config);
}

TEST(SettingsWindowApply, CloseDropsTheCopy) {
  test::AppFixture f;
  LauncherApp& app = *f.app;
  const Config before = app.config;
  const std::string file_before = test::read_file(app.config_path);
  Config copy = take_copy(app);
  // The edit makes the copy differ from the settings in force; without it a close that saved would
  // pass unnoticed.
  copy.client_dir = "D:/Игры";

  // A frame can carry "Закрыть" and no other button.
  finish_settings_frame(app, f.gui, copy, SettingsActions{.close = true});

  EXPECT_FALSE(app.settings_open);
  EXPECT_FALSE(app.edited_config);
  EXPECT_EQ(app.config, before);
  EXPECT_EQ(app.client_dir, f.dir.path());
  // The bytes are compared rather than the loaded settings, so even a rewrite with equal values in
  // another form would fail.
  EXPECT_EQ(test::read_file(app.config_path), file_before);
  EXPECT_EQ(f.seen->update_starts, 0);
}

TEST(SettingsWindowApply, NoButtonKeepsTheCopyForTheNextFrame) {
  test::AppFixture f;
  LauncherApp& app = *f.app;
  const Config before = app.config;
  Config copy = take_copy(app);
  copy.client_exe = "system/l2.bin";

  // With no flag set the frame's copy has to go back into edited_config, or what the user typed
  // would be lost between two frames.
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
      {R"(\\?\UNC\server\share\Клиент)", R"(\\server\share\Клиент)"},
      {R"(\\server\share\game)", R"(\\server\share\game)"},
      {R"(\\.\C:\Games)", R"(\\.\C:\Games)"},
      {"/home/player/game", "/home/player/game"},
      {"", ""},
  };
  for (const auto& [start, expected] : cases) {
    EXPECT_EQ(path_to_utf8(without_extended_prefix(path_from_utf8(start))), expected)
        << "start: " << start;
  }
}

// ---- the drawn window ---------------------------------------------------------------------------
// The box lies at (230, 176) in the 1040 x 620 window; its content starts at (252, 196). Stacked
// from there: heading 12, gap 14, label 12, spacing 4, folder row 28 (field 252..678, "Обзор…"
// 686..786), gap 10, label 12, spacing 4, launch-file field 28 (252..788), gap 18, buttons 34
// ("Сохранить" 252..402, "Проверить обновления" 410..620, "Закрыть" 628..728).
const ImVec2 folder_field{660, 252};  // right of any text: typing appends
const ImVec2 browse_button{736, 252};
// Near the field's right end at 788, for the same reason as in the folder field: the cursor lands
// behind the text already there.
const ImVec2 exe_field{770, 306};
// By the stack above the buttons run from y 338 to 372, so 355 is their middle; x is the centre of
// each, here (252 + 402) / 2 = 327.
const ImVec2 save_button{327, 355};
const ImVec2 check_button{515, 355};
const ImVec2 close_button{678, 355};
const ImVec2 settings_control{930, 22};

// Clicks into a field and types text at the end of what it holds.
void type_into(UiHarness& ui, ImVec2 field, const char* text) {
  ui.click(field);
  // The characters are only queued here. The field takes them in the next frame, and only if the
  // click has made it active, so click, text and frame must keep this order.
  ImGui::GetIO().AddInputCharactersUTF8(text);
  ui.frame();
}

// ImGui hashes a label together with the id of its window, so the id has to be asked of the
// settings window itself. The window must have been drawn before, or there is nothing to ask.
ImGuiID field_id(const char* name) { return UiHarness::window("settings")->GetID(name); }

TEST(SettingsWindowView, BoxInTheMiddleAboveEverything) {
  UiHarness ui;
  ui.app().open_settings();
  ui.frame();
  ImGuiWindow* box = UiHarness::window("settings");
  ASSERT_NE(box, nullptr);
  const ImRect rect = UiHarness::rect(box);
  // The box is centred across the window: (1040 - 580) / 2 = 230.
  EXPECT_EQ(rect.Min.x, 230.0f);
  EXPECT_EQ(rect.Min.y, 176.0f);
  // The width is the content plus a margin of 22 on both sides: 536 + 44 = 580.
  EXPECT_EQ(rect.GetWidth(), 580.0f);
  // Margins: 22 on the right of the widest item (the 536 wide field), 20 under the buttons.
  EXPECT_EQ(box->DC.CursorMaxPos.x, rect.Max.x - 22.0f);
  EXPECT_EQ(box->DC.CursorMaxPos.y, rect.Max.y - 20.0f);
  EXPECT_EQ(box->WindowRounding, 10.0f);
  EXPECT_EQ(box->WindowBorderSize, 1.0f);
  EXPECT_TRUE(UiHarness::draws_colour(*box->DrawList, IM_COL32(16, 16, 20, 255), rect));
  EXPECT_TRUE(UiHarness::draws_colour(*box->DrawList, IM_COL32(72, 60, 36, 255), rect));
  // From here the rectangles shrink to single rows, the heading and then the two labels, so a
  // colour used elsewhere in the box does not count.
  EXPECT_TRUE(UiHarness::draws_colour(*box->DrawList, IM_COL32(208, 170, 98, 255),
                                      ImRect(252, 196, 788, 208)));
  EXPECT_TRUE(UiHarness::draws_colour(*box->DrawList, IM_COL32(148, 146, 140, 255),
                                      ImRect(252, 222, 788, 234)));
  EXPECT_TRUE(UiHarness::draws_colour(*box->DrawList, IM_COL32(148, 146, 140, 255),
                                      ImRect(252, 276, 788, 288)));
  // Drawn last of all windows, so it covers the areas below it.
  EXPECT_EQ(GImGui->Windows.back(), box);
}

TEST(SettingsWindowView, FieldsAndButtonsInNeutralGreys) {
  UiHarness ui;
  ui.app().open_settings();
  ui.frame();
  const ImGuiWindow* box = UiHarness::window("settings");
  ASSERT_NE(box, nullptr);
  const ImDrawList& list = *box->DrawList;
  // The rectangles keep the checks apart: the field colour must be found in the folder field, the
  // button colour both beside it and in the bottom row.
  const ImRect folder_box(252, 238, 678, 266), browse(688, 238, 788, 266),
      buttons(252, 340, 788, 374);
  EXPECT_TRUE(UiHarness::draws_colour(list, to_imgui(palette::field), folder_box));
  EXPECT_TRUE(UiHarness::draws_colour(list, to_imgui(palette::button), browse));
  EXPECT_TRUE(UiHarness::draws_colour(list, to_imgui(palette::button), buttons));
  // None of ImGui's own blue, hovered or not.
  const ImGuiStyle defaults;
  // A freshly constructed ImGuiStyle holds the library's stock colours, whatever the application
  // has set in its own.
  for (const ImGuiCol slot : {ImGuiCol_FrameBg, ImGuiCol_Button, ImGuiCol_ButtonHovered})
    EXPECT_FALSE(UiHarness::draws_colour(
        list, ImGui::ColorConvertFloat4ToU32(defaults.Colors[slot]), UiHarness::rect(box)))
        << slot;
  // Hovering shows in the frame drawn after the move, and the draw list is fetched anew because
  // that frame rebuilt it.
  ui.move_mouse({738, 252});
  ui.frame();
  EXPECT_TRUE(UiHarness::draws_colour(*UiHarness::window("settings")->DrawList,
                                      to_imgui(palette::button_hover), browse));
}

TEST(SettingsWindowView, StaysInFrontOfAWindowThatCameLater) {
  UiHarness ui;
  ui.app().open_settings();
  const auto body = [&ui] {
    // "later" covers the whole surface and is submitted before the settings window in the same
    // frame, as a page under it would be.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1040, 620));
    ImGui::Begin("later", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::End();
    draw_settings_window(ui.app(), ui.gui());
  };
  // The first frame leaves "later" out, so it is created after the settings window and would by
  // ImGui's own order come in front of it.
  ui.frame([&ui] { draw_settings_window(ui.app(), ui.gui()); });
  // The point is left of and above the box, whose corner is at (230, 176), so the click reaches
  // "later" and not the settings.
  ui.click({100, 100}, body);  // focuses "later", which a click brings to the front
  ui.frame(body);
  const auto& windows = GImGui->Windows;
  // ImGui keeps its windows sorted from back to front, so the greater index is nearer the viewer.
  // A name not found gives -1, which the assertion below tells apart from a window at the very
  // back.
  const auto index_of = [&windows](const char* name) {
    for (int i = 0; i < windows.Size; ++i)
      if (std::string_view(windows[i]->Name) == name) return i;
    return -1;
  };
  ASSERT_GE(index_of("later"), 0);
  EXPECT_GT(index_of("settings"), index_of("later"));
}

struct HitCase {
  ImVec2 point;
  const char* field;  // the field that takes the keyboard, or null
};

TEST(SettingsWindowView, FieldSizes) {
  // The points sit one pixel to either side of the edges. The folder field spans y 238 to 266, so
  // 239 and 265 hit while 237 and 267 miss; x 680 falls into the gap before the browse button. The
  // launch-file field spans y 292 to 320 in the same way.
  const std::vector<HitCase> cases = {
      {{253, 239}, "##client_dir"}, {{677, 265}, "##client_dir"}, {{253, 237}, nullptr},
      {{253, 267}, nullptr},        {{680, 250}, nullptr},        {{253, 293}, "##client_exe"},
      {{787, 319}, "##client_exe"}, {{789, 306}, nullptr},        {{253, 321}, nullptr},
  };
  for (const auto& c : cases) {
    // A new harness for each point, so that a field made active by an earlier click cannot pass
    // for a hit.
    UiHarness ui;
    ui.app().open_settings();
    ui.frame();
    ui.click(c.point);
    SCOPED_TRACE("click at (" + std::to_string(c.point.x) + ", " + std::to_string(c.point.y) + ")");
    if (c.field) {
      // A text field stays the active item after the mouse button is up, so ActiveId still names
      // it once the click is over.
      EXPECT_EQ(GImGui->ActiveId, field_id(c.field)) << c.field;
    } else {
      // Some other item may be active after a miss; what counts is that neither field is.
      EXPECT_NE(GImGui->ActiveId, field_id("##client_dir"));
      EXPECT_NE(GImGui->ActiveId, field_id("##client_exe"));
    }
    EXPECT_TRUE(ui.app().settings_open);
  }
}

TEST(SettingsWindowView, EditsLiveInTheCopyUntilEscape) {
  UiHarness ui;
  const Config before = ui.app().config;
  ui.app().open_settings();
  ui.frame();
  type_into(ui, folder_field, "D:/Игры");
  type_into(ui, exe_field, "x");
  // Two idle frames: the copy is taken out and put back in each, and the edits must survive that.
  ui.frame();
  ui.frame();
  ASSERT_TRUE(ui.app().edited_config);
  EXPECT_EQ(ui.app().edited_config->client_dir, "D:/Игры");
  // The launch file has a default, so the typed letter is appended, while the folder starts empty
  // and holds just what was typed.
  EXPECT_EQ(ui.app().edited_config->client_exe, before.client_exe + "x");
  EXPECT_EQ(ui.app().config, before);

  // Escape while the launch-file field still has the keyboard.
  ui.press_escape();
  // One press is enough: it must close the window and not merely take the keyboard from the field.
  EXPECT_FALSE(ui.app().settings_open);
  EXPECT_FALSE(ui.app().edited_config);
  EXPECT_EQ(UiHarness::window("settings"), nullptr);
  EXPECT_EQ(ui.app().config, before);
  EXPECT_EQ(ui.workers().update_starts, 0);

  ui.app().open_settings();
  ui.frame();
  ASSERT_TRUE(ui.app().edited_config);
  // Opening again starts from the settings in force, with no trace of the edits dropped by Escape.
  EXPECT_EQ(*ui.app().edited_config, before);
}

TEST(SettingsWindowView, SaveAppliesWritesAndChecks) {
  // Both buttons save in the same way; the depth of the check they ask for differs and has its own
  // test at the end.
  for (const ImVec2 button : {save_button, check_button}) {
    SCOPED_TRACE("button at x " + std::to_string(button.x));
    UiHarness ui;
    ui.app().probe_rx.reset();
    ui.app().open_settings();
    ui.frame();
    type_into(ui, folder_field, "клиент");
    ui.click(button);

    LauncherApp& app = ui.app();
    EXPECT_FALSE(app.settings_open);
    EXPECT_FALSE(app.edited_config);
    EXPECT_EQ(app.config.client_dir, "клиент");
    EXPECT_EQ(load_settings(app.config_path).client_dir, "клиент");
    EXPECT_EQ(app.client_dir, ui.base_dir() / path_from_utf8("клиент"));
    EXPECT_EQ(ui.workers().update_starts, 1);
    EXPECT_EQ(ui.workers().update_client_dir, ui.base_dir() / path_from_utf8("клиент"));
    EXPECT_EQ(app.phase, Phase::Checking);
    // The frame of the click may still have drawn the window, so its absence is looked for one
    // frame later.
    ui.frame();
    EXPECT_EQ(UiHarness::window("settings"), nullptr);
  }
}

TEST(SettingsWindowView, SpacesOnlyFolderSavesAsTheLaunchersOwn) {
  UiHarness ui;
  // A different folder is put in force first; otherwise a save that left client_dir alone would
  // also pass.
  ui.app().client_dir = ui.base_dir() / "old";
  ui.app().open_settings();
  ui.frame();
  type_into(ui, folder_field, "   ");
  ui.click(save_button);
  // The spaces are stored as typed and count as empty only when the folder is resolved.
  EXPECT_EQ(ui.app().config.client_dir, "   ");
  EXPECT_EQ(ui.app().client_dir, ui.base_dir());
  EXPECT_EQ(ui.workers().update_starts, 1);
}

TEST(SettingsWindowView, SaveDuringRunStartsNoSecondRun) {
  UiHarness ui;
  ui.app().start_update_run(ui.gui());
  ui.app().open_settings();
  ui.frame();
  type_into(ui, exe_field, "2");
  ui.click(save_button);
  EXPECT_FALSE(ui.app().settings_open);
  // The digit went behind the default "system/l2.exe", which shows that the save reached the file
  // although a run was going on.
  EXPECT_EQ(load_settings(ui.app().config_path).client_exe, "system/l2.exe2");
  EXPECT_EQ(ui.workers().update_starts, 1);
}

TEST(SettingsWindowView, CloseDropsTheCopy) {
  UiHarness ui;
  const Config before = ui.app().config;
  const std::string file_before = test::read_file(ui.app().config_path);
  ui.app().open_settings();
  ui.frame();
  type_into(ui, folder_field, "D:/Игры");
  ui.click(close_button);
  EXPECT_FALSE(ui.app().settings_open);
  EXPECT_FALSE(ui.app().edited_config);
  EXPECT_EQ(ui.app().config, before);
  EXPECT_EQ(test::read_file(ui.app().config_path), file_before);
  EXPECT_EQ(ui.workers().update_starts, 0);
}

TEST(SettingsWindowView, SettingsControlAgainResetsTheFields) {
  UiHarness ui;
  ui.app().open_settings();
  ui.frame();
  type_into(ui, folder_field, "D:/Игры");
  ASSERT_EQ(ui.app().edited_config->client_dir, "D:/Игры");
  // The control lies outside the box and must still react while the window is open; a second use
  // opens it anew with a fresh copy.
  ui.click(settings_control);
  ui.frame();
  EXPECT_TRUE(ui.app().settings_open);
  ASSERT_TRUE(ui.app().edited_config);
  EXPECT_EQ(*ui.app().edited_config, ui.app().config);
  // The field shows the fresh copy: typing appends to the settings in force, not to the old edit.
  type_into(ui, folder_field, "E");
  EXPECT_EQ(ui.app().edited_config->client_dir, ui.app().config.client_dir + "E");
}

TEST(SettingsWindowView, BrowseStartsInTheFolderInForce) {
  struct BrowseCase {
    const char* name;
    // No value stands for a dialog the user cancelled.
    std::optional<std::string> chosen;
    std::string field_after;
  };
  const std::vector<BrowseCase> cases = {
      {"a folder chosen", "/media/игры/клиент", "/media/игры/клиент"},
      {"cancelled", std::nullopt, "typed/elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UiHarness ui;
    ui.app().client_dir = ui.base_dir() / "in force";
    ui.app().open_settings();
    std::vector<fs::path> starts;
    const auto body = [&] {
      // The third argument replaces the system's folder dialog: it notes the folder it was asked
      // to start in and answers at once with the row's choice.
      draw_settings_window(ui.app(), ui.gui(), [&](const fs::path& start) {
        starts.push_back(start);
        return c.chosen;
      });
    };
    ui.frame(body);
    ui.click(folder_field, body);
    // The typed text makes a third folder, neither the one in force nor the chosen one, so a
    // dialog started from the field's text would be noticed.
    ImGui::GetIO().AddInputCharactersUTF8("typed/elsewhere");
    ui.frame(body);
    ui.click(browse_button, body);
    ui.frame(body);
    // One click opens the dialog once, and the additional frame after it must not open it again.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], ui.base_dir() / "in force");
    ASSERT_TRUE(ui.app().edited_config);
    // A choice replaces the whole text instead of being appended; a cancel leaves the typed text
    // alone.
    EXPECT_EQ(ui.app().edited_config->client_dir, c.field_after);
    EXPECT_TRUE(ui.app().settings_open);
  }
}

TEST(SettingsWindowView, OnlyTheCheckButtonAsksForTheRepairCheck) {
  // Both buttons start one run, and the depth is the only difference: saving asks for the length
  // check, the check button for the full one.
  const struct {
    ImVec2 button;
    CheckDepth depth;
  } cases[] = {{save_button, CheckDepth::length}, {check_button, CheckDepth::full}};
  for (const auto& c : cases) {
    SCOPED_TRACE("button at x " + std::to_string(c.button.x));
    UiHarness ui;
    ui.app().probe_rx.reset();
    ui.app().open_settings();
    ui.frame();
    ui.click(c.button);
    EXPECT_EQ(ui.workers().update_starts, 1);
    EXPECT_EQ(ui.workers().update_depth, c.depth);
  }
}

}  // namespace
}  // namespace kw
