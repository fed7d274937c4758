// The keyboard: Tab and Shift+Tab move a ring through the controls in drawing order, Enter or
// Space presses the one with it, Enter in the settings window saves, and nothing of it shows
// before the keyboard is used.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "main/ui/paint.hpp"
#include "main/ui/palette.hpp"
#include "support/ui_harness.hpp"

namespace kw {
namespace {

using test::UiHarness;

const ImU32 ring_colour = to_imgui(palette::focus_ring);

// Whether the ring is drawn around r (it lies 2 px outside the control).
bool ring_around(const ImRect& r) {
  const ImRect outer(r.Min.x - 4, r.Min.y - 4, r.Max.x + 4, r.Max.y + 4);
  return UiHarness::draws_colour(*ImGui::GetForegroundDrawList(), ring_colour, outer);
}
bool any_ring() { return ring_around(ImRect(-10, -10, 1050, 630)); }

const ImRect bug_button(16, 8, 188, 36);
const ImRect settings_cell(908, 0, 952, 44);
const ImRect close_cell(996, 0, 1040, 44);
const ImRect primary(40, 518, 342, 576);

// A launcher whose probe answered "unreachable": the primary button reads "ИГРАТЬ".
struct Ready : UiHarness {
  Ready() {
    app().probe_rx.reset();
    app().phase = Phase::Ready;
    frame();
  }
  void tab(int times, bool shift = false) {
    for (int i = 0; i < times; ++i) press_key(ImGuiKey_Tab, shift);
  }
};

TEST(UiFocus, NoRingUntilTheKeyboardIsUsed) {
  Ready ui;
  ui.move_mouse({500, 300});
  ui.frame();
  EXPECT_FALSE(any_ring());
  ui.press_key(ImGuiKey_Enter);  // nothing has the ring: presses nothing
  EXPECT_FALSE(any_ring());
  EXPECT_FALSE(ui.app().settings_open);
  ui.tab(1);
  EXPECT_TRUE(ring_around(bug_button));
  // A mouse press hides it; the look under the mouse is the plain one again.
  ui.click({500, 300});
  EXPECT_FALSE(any_ring());
}

TEST(UiFocus, TabWalksTheControlsInOrderAndWraps) {
  Ready ui;
  struct Step {
    int tabs;
    bool shift;
    ImRect ring;
  };
  // Bug-report button, settings, minimise, close, then the primary button.
  const Step steps[] = {{1, false, bug_button},
                        {1, false, settings_cell},
                        {2, false, close_cell},
                        {1, false, primary},
                        {3, true, settings_cell}};
  int step = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(step++));
    ui.tab(s.tabs, s.shift);
    EXPECT_TRUE(ring_around(s.ring));
  }
  // Shift+Tab from the first control goes round to the last: the last link of the news panel.
  ui.tab(2, true);
  ui.tab(1, true);
  EXPECT_FALSE(ring_around(bug_button));
  EXPECT_FALSE(ring_around(primary));
  EXPECT_TRUE(any_ring());
}

TEST(UiFocus, EnterAndSpacePressTheControlWithTheRing) {
  {
    Ready ui;
    ui.tab(4);  // the close control
    ui.press_key(ImGuiKey_Space);
    EXPECT_EQ(ui.shell().closed, 1);
  }
  {
    Ready ui;
    ui.tab(5);  // "ИГРАТЬ": no client in this folder, so the settings window opens
    ui.press_key(ImGuiKey_Enter);
    EXPECT_TRUE(ui.app().settings_open);
    EXPECT_NE(ui.app().status.find("Клиент не найден"), std::string::npos) << ui.app().status;
  }
}

ImGuiID settings_field(const char* name) { return UiHarness::window("settings")->GetID(name); }

TEST(UiFocus, SettingsWindowKeepsTheRingAndItsFieldsTakeTheKeyboard) {
  Ready ui;
  ui.app().open_settings();
  ui.frame();
  ui.tab(1);
  ui.frame();  // the field takes the keyboard in the frame after the ring reached it
  EXPECT_EQ(GImGui->ActiveId, settings_field("##client_dir"));
  ImGui::GetIO().AddInputCharactersUTF8("D:/Игры");
  ui.frame();
  ASSERT_TRUE(ui.app().edited_config.has_value());
  EXPECT_EQ(ui.app().edited_config->client_dir, "D:/Игры");
  ui.tab(1);  // "Обзор…": the field lets the keyboard go
  EXPECT_NE(GImGui->ActiveId, settings_field("##client_dir"));
  ui.tab(1);
  ui.frame();
  EXPECT_EQ(GImGui->ActiveId, settings_field("##client_exe"));
  ui.tab(4);  // "Сохранить", "Проверить обновления", "Закрыть", and round to the folder field
  ui.frame();
  EXPECT_EQ(GImGui->ActiveId, settings_field("##client_dir"));
  ui.tab(1, true);
  ui.press_key(ImGuiKey_Enter);  // "Закрыть" with the ring: closes without saving
  EXPECT_FALSE(ui.app().settings_open);
  EXPECT_EQ(ui.workers().update_starts, 0);
  EXPECT_EQ(ui.app().config.client_dir, "");
}

TEST(UiFocus, EnterInTheSettingsWindowSaves) {
  Ready ui;
  ui.app().open_settings();
  ui.frame();
  ui.tab(1);
  ui.frame();
  ImGui::GetIO().AddInputCharactersUTF8("клиент");
  ui.frame();
  ui.press_key(ImGuiKey_Enter);
  EXPECT_FALSE(ui.app().settings_open);
  EXPECT_EQ(ui.app().config.client_dir, "клиент");
  EXPECT_EQ(ui.workers().update_starts, 1);
}

// However the window was left the last time (by Enter in the folder field, by Escape while
// typing there, by "Закрыть"), the first Tab after it opens again, by the mouse or by the
// keyboard, goes to the folder field: the order is the reading order from the top.
TEST(UiFocus, SettingsWindowRingStartsAtTheFolderFieldEachTimeItOpens) {
  struct Case {
    const char* name;
    std::function<void(Ready&)> leave, reopen;
  };
  const auto by_mouse = [](Ready& ui) { ui.click({930, 22}); };
  const auto by_keyboard = [](Ready& ui) {
    ui.tab(2);  // bug-report button, settings
    ui.press_key(ImGuiKey_Space);
  };
  const Case cases[] = {
      {"Enter in the field, mouse", [](Ready& ui) { ui.press_key(ImGuiKey_Enter); }, by_mouse},
      {"Escape in the field, mouse", [](Ready& ui) { ui.press_escape(); }, by_mouse},
      {"Escape in the field, keyboard", [](Ready& ui) { ui.press_escape(); }, by_keyboard},
      {"Обзор… then Закрыть, mouse",
       [](Ready& ui) {
         ui.tab(1);
         ui.click({678, 354});  // "Закрыть"
       },
       by_mouse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ready ui;
    ui.app().open_settings();
    ui.frame();
    ui.tab(1);
    ui.frame();
    ASSERT_EQ(GImGui->ActiveId, settings_field("##client_dir"));
    c.leave(ui);
    ui.frame();
    ASSERT_FALSE(ui.app().settings_open);
    c.reopen(ui);
    ui.frame();
    ASSERT_TRUE(ui.app().settings_open);
    ui.tab(1);
    ui.frame();
    EXPECT_EQ(GImGui->ActiveId, settings_field("##client_dir"));
  }
}

}  // namespace
}  // namespace kw
