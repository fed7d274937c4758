// The play column: caption, enabled state and progress row by phase, the column's anchoring,
// and where a click on the primary button goes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "main/ui/paint.hpp"
#include "main/ui/play_column_logic.hpp"
#include "support/ui_harness.hpp"

namespace kw {
namespace {

using test::UiHarness;

const ImVec2 button_centre{191, 547};  // of the 302 x 58 button whose bottom is at 576

// Indexes by the enumerator's value, so the names must keep Phase's order; a phase without a name
// here would read past the array.
const char* phase_name(Phase phase) {
  constexpr const char* names[] = {"Idle", "Checking", "Updating", "Ready"};
  return names[static_cast<int>(phase)];
}

// Idle needs both an available update and a known last version for ОБНОВИТЬ; with either missing
// it offers the check. A pending probe disables the button in Idle and Ready without changing its
// caption, and the two running phases show the progress row with the button disabled.
TEST(ViewLogic, PrimaryButtonFollowsThePhase) {
  struct Case {
    Phase phase;
    bool update_available, has_last_version, probe_pending;
    const char* caption;
    bool enabled, progress_row;
  };
  const std::vector<Case> cases = {
      {Phase::Idle, true, true, false, "ОБНОВИТЬ", true, false},
      {Phase::Idle, true, true, true, "ОБНОВИТЬ", false, false},
      {Phase::Idle, true, false, false, "ПРОВЕРИТЬ ОБНОВЛЕНИЯ", true, false},
      {Phase::Idle, false, true, false, "ПРОВЕРИТЬ ОБНОВЛЕНИЯ", true, false},
      {Phase::Idle, false, false, true, "ПРОВЕРИТЬ ОБНОВЛЕНИЯ", false, false},
      {Phase::Checking, true, true, false, "ОБНОВЛЕНИЕ…", false, true},
      {Phase::Updating, false, false, false, "ОБНОВЛЕНИЕ…", false, true},
      {Phase::Ready, true, true, false, "ИГРАТЬ", true, false},
      {Phase::Ready, false, false, true, "ИГРАТЬ", false, false},
  };
  for (const Case& c : cases) {
    const std::string inputs = std::string(phase_name(c.phase)) + ", update_available " +
                               std::to_string(c.update_available) + ", last_version " +
                               std::to_string(c.has_last_version) + ", probe pending " +
                               std::to_string(c.probe_pending);
    EXPECT_EQ(primary_caption(c.phase, c.update_available, c.has_last_version), c.caption)
        << inputs;
    EXPECT_EQ(primary_enabled(c.phase, c.probe_pending), c.enabled) << inputs;
    EXPECT_EQ(progress_row_shown(c.phase), c.progress_row) << inputs;
  }
}

// Characters count, not bytes: the ten Cyrillic letters take 20 bytes in UTF-8 and still get 20
// px. The limit lies between 10 and 11, and ОБНОВЛЕНИЕ… reaches 11 with its one-character
// ellipsis.
TEST(ViewLogic, CaptionSizeByCharacterCount) {
  struct Case {
    const char* caption;
    float px;
  };
  const std::vector<Case> cases = {
      {"ИГРАТЬ", 20.0f},      {"ОБНОВИТЬ", 20.0f},
      {"ОБНОВЛЕНИЕ…", 16.5f}, {"ПРОВЕРИТЬ ОБНОВЛЕНИЯ", 16.5f},
      {"АБВГДЕЖЗИЙ", 20.0f},  {"АБВГДЕЖЗИЙК", 16.5f},
      {"abcdefghij", 20.0f},  {"abcdefghijk", 16.5f},
  };
  for (const Case& c : cases) EXPECT_EQ(caption_font_px(c.caption), c.px) << c.caption;
}

TEST(ViewLogic, ProgressIsRoundedAndClamped) {
  struct Case {
    std::optional<float> progress;
    int percent;
    float fill;  // of the 258 px track
  };
  // The percentage is rounded, the fill is not: 0.996 reads 100 while the bar stays at 256.968 of
  // 258, and 0.125 rounds up from 12.5 to 13. NaN has its own row, since it compares false with
  // either bound and can slip through a plain clamp.
  const std::vector<Case> cases = {
      {std::nullopt, 0, 0.0f}, {0.0f, 0, 0.0f},
      {0.994f, 99, 256.452f},  {0.996f, 100, 256.968f},
      {0.25f, 25, 64.5f},      {0.125f, 13, 32.25f},
      {1.0f, 100, 258.0f},     {1.2f, 100, 258.0f},
      {-0.5f, 0, 0.0f},        {std::numeric_limits<float>::quiet_NaN(), 0, 0.0f},
  };
  for (const Case& c : cases) {
    const std::string input = c.progress ? std::to_string(*c.progress) : "absent";
    EXPECT_EQ(progress_percent(c.progress), c.percent) << input;
    EXPECT_NEAR(progress_fill_width(c.progress, 258.0f), c.fill, 0.001) << input;
  }
}

TEST(UiPlayColumn, AnchoredAtTheBottomLeftAndGrowingUpwards) {
  UiHarness ui;
  ui.app().status = "Клиент актуален";
  ui.frame();
  const ImRect one_line = UiHarness::rect(UiHarness::window("play"));
  EXPECT_EQ(one_line.Min.x, 40);
  EXPECT_EQ(one_line.Max.x, 342);
  EXPECT_EQ(one_line.Max.y, 576);

  // Each change shows in the very next frame: the launcher may draw only that one.
  struct Case {
    const char* what;
    std::string status;
    Phase phase;
    float min_growth, max_growth;
  };
  // The long status has a range, as its number of lines depends on the font. The progress row adds
  // exactly 26, its own 16 and the gap of 10 to the button; an empty status still keeps the height
  // of one line, hence 0.
  const std::vector<Case> cases = {
      {"status over several lines",
       "Не удалось обновить файлов: 12 из 340 — нажмите «Обновить» ещё раз, а затем проверьте, "
       "хватает ли места "
       "на диске и не занята ли папка клиента другой программой.",
       Phase::Idle, 25, 60},
      {"progress row", "Проверка обновлений…", Phase::Checking, 26, 26},
      {"empty status", "", Phase::Idle, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui.app().status = c.status;
    ui.app().phase = c.phase;
    // One frame per change. An auto-sized ImGui window normally takes the size measured in the
    // frame before, which would show here as the previous case's height.
    ui.frame();
    const ImRect r = UiHarness::rect(UiHarness::window("play"));
    EXPECT_EQ(r.Max.y, 576);
    EXPECT_EQ(r.Min.x, 40);
    EXPECT_EQ(r.GetWidth(), 302);
    EXPECT_GE(r.GetHeight() - one_line.GetHeight(), c.min_growth);
    EXPECT_LE(r.GetHeight() - one_line.GetHeight(), c.max_growth);
  }
}

// Sets the state a frame shows; probe_pending keeps the version probe's receiver.
void set_state(UiHarness& ui, Phase phase, bool update_available, bool probe_pending) {
  ui.app().phase = phase;
  ui.app().update_available = update_available;
  ui.app().config.last_version = "7";
  // A receiver left in place counts as a pending probe and disables the button in Idle and Ready,
  // so tests that expect a click to work must drop it.
  if (!probe_pending) ui.app().probe_rx.reset();
}

// Either idle caption leads to the same run. Phase and status are already changed when click()
// returns, and the worker counter shows one start.
TEST(UiPlayColumn, ClickStartsAnUpdateRunWhenIdle) {
  for (const bool update_available : {false, true}) {
    UiHarness ui;
    set_state(ui, Phase::Idle, update_available, false);
    ui.frame();
    ui.click(button_centre);
    EXPECT_EQ(ui.workers().update_starts, 1) << "update_available " << update_available;
    EXPECT_EQ(ui.app().phase, Phase::Checking) << "update_available " << update_available;
    EXPECT_EQ(ui.app().status, "Проверка обновлений…") << "update_available " << update_available;
    EXPECT_FALSE(ui.app().settings_open);
  }
}

// The launch fails on the missing client, and that path must name the file, open the settings for
// a new folder, and stay in Ready so that the button can be pressed again.
TEST(UiPlayColumn, ClickWhenReadyLaunchesTheClient) {
  UiHarness ui;  // its client folder holds no client
  set_state(ui, Phase::Ready, false, false);
  ui.frame();
  ui.click(button_centre);
  EXPECT_EQ(ui.app().status,
            "Клиент не найден: system/l2.exe. Укажите папку клиента в настройках.");
  EXPECT_TRUE(ui.app().settings_open);
  EXPECT_EQ(ui.app().phase, Phase::Ready);
  EXPECT_EQ(ui.workers().update_starts, 0);
  EXPECT_EQ(ui.shell().closed, 0);
}

TEST(UiPlayColumn, DisabledButtonIgnoresClicksAndHover) {
  struct Case {
    Phase phase;
    bool probe_pending;
  };
  // Two ways to be disabled: a pending probe, in phases that otherwise enable the button, and a
  // running update, where no probe is pending.
  const std::vector<Case> cases = {{Phase::Idle, true},
                                   {Phase::Ready, true},
                                   {Phase::Checking, false},
                                   {Phase::Updating, false}};
  for (const Case& c : cases) {
    UiHarness ui;
    set_state(ui, c.phase, true, c.probe_pending);
    // A marker text: a status written by the click would replace it.
    ui.app().status = "до нажатия";
    ui.frame();
    ui.move_mouse(button_centre);
    ui.frame();
    const std::string inputs =
        std::string(phase_name(c.phase)) + ", probe pending " + std::to_string(c.probe_pending);
    EXPECT_EQ(UiHarness::cursor(), ImGuiMouseCursor_Arrow) << inputs;
    const ImDrawList& list = *UiHarness::window("play")->DrawList;
    EXPECT_TRUE(UiHarness::draws_colour(list, to_imgui(primary_button_look(false, false).fill),
                                        ImRect({40, 518}, {342, 576})))
        << inputs;
    ui.click(button_centre);
    EXPECT_EQ(ui.workers().update_starts, 0) << inputs;
    EXPECT_EQ(ui.app().status, "до нажатия") << inputs;
    EXPECT_FALSE(ui.app().settings_open) << inputs;
  }
}

TEST(UiPlayColumn, EnabledButtonLightsUpUnderThePointer) {
  UiHarness ui;
  set_state(ui, Phase::Ready, false, false);
  const ImRect button({40, 518}, {342, 576});
  for (const bool hovered : {false, true}) {
    ui.move_mouse(hovered ? button_centre : ImVec2{600, 300});
    // Two frames, because ImGui finds the hovered window among those submitted earlier, and the
    // first pass starts with none.
    ui.frame();
    ui.frame();
    const ImDrawList& list = *UiHarness::window("play")->DrawList;
    EXPECT_TRUE(
        UiHarness::draws_colour(list, to_imgui(primary_button_look(true, hovered).fill), button))
        << hovered;
    EXPECT_FALSE(
        UiHarness::draws_colour(list, to_imgui(primary_button_look(true, !hovered).fill), button))
        << hovered;
    EXPECT_EQ(UiHarness::cursor(), hovered ? ImGuiMouseCursor_Hand : ImGuiMouseCursor_Arrow)
        << hovered;
  }
}

TEST(UiPlayColumn, ProgressBarFillsItsShareOfTheTrack) {
  struct Case {
    std::optional<float> progress;
    float fill_end;  // x where the gold fill ends; 0: no fill
  };
  // The fill starts at the track's left edge, x = 40: a quarter of 258 is 64.5, and 1.2 is clamped
  // to the whole track, ending at 298.
  const std::vector<Case> cases = {
      {0.25f, 40 + 64.5f}, {1.2f, 40 + 258.0f}, {std::nullopt, 0}, {0.0f, 0}};
  for (const Case& c : cases) {
    UiHarness ui;
    ui.app().phase = Phase::Updating;
    ui.app().progress = c.progress;
    ui.frame();
    const ImDrawList& list = *UiHarness::window("play")->DrawList;
    const ImRect play = UiHarness::rect(UiHarness::window("play"));
    // The progress row lies 10 above the button; the bar is its middle 6 px.
    const float cy = play.Max.y - 58 - 10 - 8;
    // Stays 0 when no gold vertex is found, which is the table's value for no fill.
    float right = 0;
    // Finds the fill's right end from its vertices. Asking for opaque gold leaves out the
    // transparent anti-aliasing fringe; x < 300 ends just past the track at 298, and 3.5 is half
    // the bar's height plus half a pixel for the edge.
    for (const ImDrawVert& v : list.VtxBuffer)
      if (v.col == IM_COL32(208, 170, 98, 255) && v.pos.x < 300 && std::fabs(v.pos.y - cy) <= 3.5f)
        right = std::max(right, v.pos.x);
    const std::string input = c.progress ? std::to_string(*c.progress) : "absent";
    EXPECT_NEAR(right, c.fill_end, 0.6) << input;  // anti-aliasing keeps solid vertices 0.5 inside
    EXPECT_TRUE(UiHarness::draws_colour(list, IM_COL32(44, 42, 38, 255),
                                        ImRect({40, cy - 4}, {300, cy + 4})))
        << input;
  }
}

}  // namespace
}  // namespace kw
