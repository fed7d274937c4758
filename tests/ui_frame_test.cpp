// The main frame: where the areas land, the title strip's buttons and their routing, the
// background layer (picture, shades, dimming) and the decisions behind it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <kw/build_config.hpp>

#include "main/ui/frame_logic.hpp"
#include "main/ui/paint.hpp"
#include "main/ui/views.hpp"
#include "support/ui_harness.hpp"

namespace kw {
namespace {

using test::UiHarness;

std::string describe(const ImRect& r) {
  return "(" + std::to_string(r.Min.x) + ", " + std::to_string(r.Min.y) + ")…(" +
         std::to_string(r.Max.x) + ", " + std::to_string(r.Max.y) + ")";
}

TEST(ViewLogic, ShadeAlphasFadeTowardsTheMiddle) {
  struct Case {
    int strip, left, bottom;
  };
  const std::vector<Case> cases = {{0, 244, 210}, {1, 239, 206}, {10, 199, 172},
                                   {36, 95, 85},  {60, 21, 20},  {71, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(left_shade_alpha(c.strip), c.left) << "left strip " << c.strip;
    EXPECT_EQ(bottom_shade_alpha(c.strip), c.bottom) << "bottom strip " << c.strip;
  }
  // Starts at 1 because strip i is compared with strip i - 1. Equal neighbours pass, but a strip
  // darker than the one before it fails.
  for (int i = 1; i < shade_strips; ++i) {
    EXPECT_LE(left_shade_alpha(i), left_shade_alpha(i - 1)) << "left strip " << i;
    EXPECT_LE(bottom_shade_alpha(i), bottom_shade_alpha(i - 1)) << "bottom strip " << i;
  }
}

// cover_fit must scale the picture by the larger of the two axis ratios. For 1040 x 620 these are
// 0.747 and 0.824, so the picture becomes about 1147.7 x 620 and starts at x = -53.8; the 1600 x
// 600 window takes its scale from the width instead and crops top and bottom.
TEST(ViewLogic, PictureCoversTheWindowCentred) {
  struct Case {
    float width, height;
    int picture_width, picture_height;
  };
  const std::vector<Case> cases = {
      {1040, 620, 1392, 752}, {1600, 600, 1392, 752}, {400, 900, 1392, 752}};
  for (const Case& c : cases) {
    const PlacedRect placed = cover_fit(c.width, c.height, c.picture_width, c.picture_height);
    const std::string inputs = std::to_string(c.width) + " x " + std::to_string(c.height);
    EXPECT_LE(placed.x, 0.01f) << inputs;
    EXPECT_LE(placed.y, 0.01f) << inputs;
    EXPECT_NEAR(placed.x * 2 + placed.width, c.width, 0.01) << inputs;  // centred, covering
    EXPECT_NEAR(placed.y * 2 + placed.height, c.height, 0.01) << inputs;
    // One axis has to fit exactly. A larger scale would still be centred and covering, so the
    // checks above would let it through.
    EXPECT_TRUE(std::fabs(placed.x) < 0.01f || std::fabs(placed.y) < 0.01f)
        << inputs << ": cropped on one axis only";
    // Guards against stretching: 1392 / 752 is about 1.851 whatever the window's shape. The cast
    // keeps the division from being an integer one.
    EXPECT_NEAR(placed.width / placed.height,
                static_cast<float>(c.picture_width) / c.picture_height, 0.001)
        << inputs;
  }
}

// Dividing by alpha undoes the premultiplication: 10 * 255 / 214 = 11.92 becomes 12 and 13 * 255 /
// 214 = 15.49 becomes 15. Going back, 15 * 214 / 255 = 12.59, which is within half a step of 13.
TEST(ViewLogic, PremultipliedFillLooksTheSameWithStraightAlpha) {
  const Rgba premultiplied{10, 10, 13, 214};
  const Rgba straight = straight_from_premultiplied(premultiplied);
  EXPECT_EQ(straight, (Rgba{12, 12, 15, 214}));
  // Over black the straight colour must give back the premultiplied one (within rounding).
  EXPECT_NEAR(straight.b * straight.a / 255.0, premultiplied.b, 0.5);
}

TEST(ViewLogic, BugReportPageIsOnTheOperatorsSite) {
  EXPECT_EQ(bug_report_url(),
            "https://" + std::string(build::site_host) + "/forum/category.php?id=5");
}

// The window is 1040 wide here. The title strip stops at 908, where the three 44 wide control
// cells begin (1040 - 3 * 44), while the bug button lies on top of the strip.
TEST(UiFrame, AreasLandWhereTheLayoutPutsThem) {
  UiHarness ui;
  ui.frame();
  struct Case {
    const char* area;
    ImRect expected;
  };
  const std::vector<Case> cases = {
      {"titlebar", {{0, 0}, {908, 44}}},
      {"bugbtn", {{16, 8}, {188, 36}}},
      {"winctl", {{908, 0}, {1040, 44}}},
  };
  for (const Case& c : cases) {
    const ImGuiWindow* window = UiHarness::window(c.area);
    ASSERT_NE(window, nullptr) << c.area;
    const ImRect r = UiHarness::rect(window);
    EXPECT_TRUE(r.Min.x == c.expected.Min.x && r.Min.y == c.expected.Min.y &&
                r.Max.x == c.expected.Max.x && r.Max.y == c.expected.Max.y)
        << c.area << " at " << describe(r) << ", expected " << describe(c.expected);
  }
}

// The button's window overlaps the strip's, so the one in front must win the pointer. (102, 22) is
// the button's centre.
TEST(UiFrame, BugButtonTakesThePointerFromTheTitleStrip) {
  UiHarness ui;
  ui.frame();
  ui.move_mouse({102, 22});
  ui.frame();
  ASSERT_NE(GImGui->HoveredWindow, nullptr);
  EXPECT_STREQ(GImGui->HoveredWindow->Name, "bugbtn");
  EXPECT_EQ(UiHarness::cursor(), ImGuiMouseCursor_Hand);

  for (const ImVec2 on_strip : {ImVec2{8, 20}, ImVec2{500, 20}, ImVec2{907, 43}}) {
    ui.move_mouse(on_strip);
    ui.frame();
    ASSERT_NE(GImGui->HoveredWindow, nullptr) << on_strip.x << ", " << on_strip.y;
    EXPECT_STREQ(GImGui->HoveredWindow->Name, "titlebar") << on_strip.x << ", " << on_strip.y;
    EXPECT_EQ(UiHarness::cursor(), ImGuiMouseCursor_Arrow) << on_strip.x << ", " << on_strip.y;
  }
}

// bug_button_area returns true when its button was clicked. A total of exactly 1 also shows that
// one click is not reported twice.
TEST(UiFrame, BugButtonReportsItsClick) {
  UiHarness ui;
  int clicks = 0;
  const auto body = [&] {
    if (bug_button_area()) ++clicks;
  };
  ui.frame(body);
  ui.click({500, 20}, body);  // the strip beside it
  EXPECT_EQ(clicks, 0);
  ui.click({102, 22}, body);
  EXPECT_EQ(clicks, 1);
}

TEST(UiFrame, BugButtonColoursFollowTheHover) {
  UiHarness ui;
  const ImRect button({16, 8}, {188, 36});
  for (const bool hovered : {false, true}) {
    ui.move_mouse(hovered ? ImVec2{102, 22} : ImVec2{600, 300});
    // ImGui looks for the hovered window at the start of a frame, among windows submitted before.
    // The first frame provides them; the second is drawn with the hover known.
    ui.frame();
    ui.frame();
    const WidgetLook look = bug_button_look(hovered);
    const ImDrawList& list = *UiHarness::window("bugbtn")->DrawList;
    EXPECT_TRUE(UiHarness::draws_colour(list, to_imgui(look.fill), button))
        << "fill, hovered " << hovered;
    EXPECT_TRUE(UiHarness::draws_colour(list, to_imgui(look.caption), button))
        << "caption, hovered " << hovered;
    EXPECT_FALSE(UiHarness::draws_colour(list, to_imgui(bug_button_look(!hovered).fill), button))
        << "other fill, hovered " << hovered;
  }
}

TEST(UiFrame, TitleStripPressesDoNothing) {
  UiHarness ui;
  const Config before = ui.app().config;
  ui.frame();
  ui.click({500, 20});
  ui.click({500, 20});  // a double click too
  EXPECT_FALSE(ui.app().settings_open);
  EXPECT_EQ(ui.shell().minimised, 0);
  EXPECT_EQ(ui.shell().closed, 0);
  EXPECT_EQ(ui.app().config, before);
}

// The cells are 44 wide from x = 908, which puts their centres at 930, 974 and 1018; (1039, 43) is
// the last pixel of the close cell, in the window's right edge.
TEST(UiFrame, WindowControlsRouteToSettingsMinimiseAndClose) {
  struct Case {
    const char* cell;
    ImVec2 point;
    bool settings_open;
    int minimised, closed;
  };
  const std::vector<Case> cases = {
      {"settings", {930, 22}, true, 0, 0},
      {"minimise", {974, 22}, false, 1, 0},
      {"close", {1018, 22}, false, 0, 1},
      {"close, its corner", {1039, 43}, false, 0, 1},
  };
  for (const Case& c : cases) {
    UiHarness ui;
    ui.frame();
    ui.click(c.point);
    EXPECT_EQ(ui.app().settings_open, c.settings_open) << c.cell;
    EXPECT_EQ(ui.app().edited_config.has_value(), c.settings_open) << c.cell;
    EXPECT_EQ(ui.shell().minimised, c.minimised) << c.cell;
    EXPECT_EQ(ui.shell().closed, c.closed) << c.cell;
  }
}

// A second press of the cell while the settings are open starts a new edited copy from the config.
// The edit touches that copy alone, so config still holds the old path to compare with.
TEST(UiFrame, SettingsCellReplacesUnsavedEdits) {
  UiHarness ui;
  ui.frame();
  ui.click({930, 22});
  ASSERT_TRUE(ui.app().edited_config.has_value());
  ui.app().edited_config->client_exe = "edited.exe";
  ui.click({930, 22});
  ASSERT_TRUE(ui.app().edited_config.has_value());
  EXPECT_EQ(ui.app().edited_config->client_exe, ui.app().config.client_exe);
}

TEST(UiFrame, HoveredControlCellIsFilledInItsColour) {
  struct Case {
    ControlCell cell;
    ImVec2 point;
  };
  const std::vector<Case> cases = {{ControlCell::settings, {930, 22}},
                                   {ControlCell::minimise, {974, 22}},
                                   {ControlCell::close, {1018, 22}}};
  for (const Case& c : cases) {
    UiHarness ui;
    ui.move_mouse(c.point);
    ui.frame();
    ui.frame();
    const ImDrawList& list = *UiHarness::window("winctl")->DrawList;
    const ImRect cell({c.point.x - 22, 0}, {c.point.x + 22, 44});
    EXPECT_TRUE(UiHarness::draws_colour(list, to_imgui(control_hover_fill(c.cell)), cell))
        << c.point.x;
    EXPECT_TRUE(UiHarness::draws_colour(list, to_imgui(control_icon_colour(true)), cell))
        << c.point.x;
    EXPECT_EQ(UiHarness::cursor(), ImGuiMouseCursor_Arrow) << c.point.x;
    // For the settings cell the two others are checked, for minimise or close the settings cell.
    // The rectangles keep 1 away from the border at x = 952, so that vertices lying on it don't
    // count.
    const ImRect others =
        c.point.x < 950 ? ImRect({953, 0}, {1040, 44}) : ImRect({908, 0}, {951, 44});
    EXPECT_FALSE(UiHarness::draws_colour(list, to_imgui(control_icon_colour(true)), others))
        << c.point.x;
  }
}

TEST(UiFrame, PictureCoversTheWindow) {
  UiHarness ui;
  ui.app().background = {7, 1392, 752};
  ui.frame();
  const ImDrawList& list = *ImGui::GetBackgroundDrawList();
  // Starts inverted, so that the first vertex added sets both corners.
  ImRect bounds(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
  unsigned index_offset = 0;
  for (const ImDrawCmd& command : list.CmdBuffer) {
    if (command.TextureId == reinterpret_cast<ImTextureID>(std::uintptr_t{7}))
      for (unsigned k = 0; k < command.ElemCount; ++k)
        bounds.Add(list.VtxBuffer[list.IdxBuffer[index_offset + k]].pos);
    // The commands' indices follow one another in one buffer, so the count is added for skipped
    // commands too; otherwise later ones would read the wrong vertices.
    index_offset += command.ElemCount;
  }
  // Here the height decides the scale: the picture fills y 0 to 620 exactly and overhangs by about
  // 53.8 at either side, so the bounds reach outside the window.
  const PlacedRect expected = cover_fit(1040, 620, 1392, 752);
  EXPECT_NEAR(bounds.Min.x, expected.x, 0.01) << describe(bounds);
  EXPECT_NEAR(bounds.Min.y, 0, 0.01) << describe(bounds);
  EXPECT_NEAR(bounds.Max.x, expected.x + expected.width, 0.01) << describe(bounds);
  EXPECT_NEAR(bounds.Max.y, 620, 0.01) << describe(bounds);
}

TEST(UiFrame, ShadesDarkenTheLeftAndTheBottom) {
  UiHarness ui;
  ui.frame();
  const ImDrawList& list = *ImGui::GetBackgroundDrawList();
  // The alpha tells the strips apart: 199 and 244 are the left shade's strips 10 and 0 in the
  // ViewLogic table, 85 and 210 the bottom shade's 36 and 0.
  const auto shade = [](int alpha) { return IM_COL32(7, 7, 10, alpha); };
  // Strip 10 of the left shade spans x 95.3…104.9; strip 36 of the bottom one ends 139.5 above
  // the bottom edge.
  EXPECT_TRUE(UiHarness::draws_colour(list, shade(199), ImRect({95, 0}, {106, 621})));
  EXPECT_TRUE(UiHarness::draws_colour(list, shade(244), ImRect({0, 0}, {10, 621})));
  EXPECT_TRUE(UiHarness::draws_colour(list, shade(85), ImRect({0, 475}, {1041, 485})));
  EXPECT_TRUE(UiHarness::draws_colour(list, shade(210), ImRect({0, 615}, {1041, 621})));
  EXPECT_TRUE(UiHarness::draws_colour(list, IM_COL32(6, 6, 8, 130), ImRect({0, 0}, {1041, 45})));
}

TEST(UiFrame, OpenSettingsDimOnlyTheBackgroundLayer) {
  UiHarness ui;
  const ImU32 dimming = IM_COL32(0, 0, 0, 160);
  const ImRect everything({0, 0}, {1041, 621});
  ui.frame();
  EXPECT_FALSE(UiHarness::draws_colour(*ImGui::GetBackgroundDrawList(), dimming, everything));
  ui.app().open_settings();
  ui.frame();
  EXPECT_TRUE(UiHarness::draws_colour(*ImGui::GetBackgroundDrawList(), dimming, everything));
  // ImGui draws the background list behind the windows, so dimming there leaves the areas at full
  // brightness; the same colour in one of their own lists would darken them.
  for (const char* area : {"bugbtn", "winctl", "play", "news"})
    EXPECT_FALSE(UiHarness::draws_colour(*UiHarness::window(area)->DrawList, dimming, everything))
        << area;
}

// The dimming must not swallow clicks on the controls, and minimising leaves the settings open.
TEST(UiFrame, ControlsStillWorkWhileSettingsAreOpen) {
  UiHarness ui;
  ui.app().open_settings();
  ui.frame();
  ui.click({974, 22});
  EXPECT_EQ(ui.shell().minimised, 1);
  EXPECT_TRUE(ui.app().settings_open);
}

}  // namespace
}  // namespace kw
