// The window shell's pure parts: the display scale, which points of the window move it, and the
// bookkeeping of the earliest delayed repaint.
#include "main/window_shell.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kw {
namespace {

TEST(WindowShell, DragRegionIsTheTitleStripWithoutControlsAndBugButton) {
  struct Case {
    int x, y;
    bool drags;
  };
  const Case cases[] = {
      {0, 0, true},      {15, 20, true},  {100, 7, true},    {100, 36, true},  {188, 20, true},
      {500, 43, true},   {907, 0, true},  {907, 43, true},   {16, 8, false},   {187, 35, false},
      {100, 20, false},  {908, 0, false}, {1039, 20, false}, {500, 44, false}, {0, 44, false},
      {500, 300, false}, {-1, 10, false}, {10, -1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(in_drag_region(c.x, c.y, 1040), c.drags) << c.x << "," << c.y;
  // The controls are anchored to the right edge.
  EXPECT_TRUE(in_drag_region(1100, 10, 1400));
  EXPECT_FALSE(in_drag_region(1300, 10, 1400));
}

TEST(WindowShell, ScaleFollowsTheDisplayDensityInQuarterSteps) {
  struct Case {
    float dpi, scale;
  };
  const Case cases[] = {
      {96, 1.0f},      {120, 1.25f}, {144, 1.5f},  {168, 1.75f},
      {192, 2.0f},     {288, 3.0f},  {100, 1.0f},  // Xvfb's default
      {143.86f, 1.5f},                             // Xvfb -dpi 144 after rounding its millimetres
      {109, 1.0f},                                 // a 27-inch 2560 x 1440 screen
      {137, 1.25f},    {72, 1.0f},   {0.5f, 1.0f}, {1000, 4.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(scale_for_dpi(c.dpi), c.scale) << c.dpi << " dpi";
  EXPECT_EQ(scaled_length(logical_window_width, 1.5f), 1560);
  EXPECT_EQ(scaled_length(logical_window_height, 1.5f), 930);
  EXPECT_EQ(scaled_length(logical_window_width, 2.0f), 2080);
  EXPECT_EQ(scaled_length(logical_window_height, 1.25f), 775);
}

// The screens the window did not fit at their usual settings, each with its work area under a
// 40 px taskbar and without one (Wine on a bare X server has none), and screens it fits.
TEST(WindowShell, ScaleIsTheLargestNotAboveTheDisplaysThatFitsTheWorkArea) {
  struct Case {
    float display_scale;
    PixelRect area;
    int width, height;  // of the window at the chosen scale
  };
  const Case cases[] = {
      {1.5f, {0, 0, 1280, 720}, 1208, 720},    {1.5f, {0, 0, 1280, 680}, 1141, 680},
      {1.75f, {0, 0, 1920, 1080}, 1812, 1080}, {1.75f, {0, 0, 1920, 1040}, 1745, 1040},
      {1.25f, {0, 0, 1366, 768}, 1288, 768},   {1.25f, {0, 0, 1366, 728}, 1221, 728},
      {1.0f, {0, 0, 1024, 600}, 1006, 600},   // a netbook: below 100 % rather than off-screen
      {1.5f, {0, 0, 1920, 1080}, 1560, 930},  // fits: the display's own scale
      {1.0f, {0, 0, 1040, 620}, 1040, 620},    {2.0f, {1920, 0, 3840, 2160}, 2080, 1240},
      {1.5f, {0, 0, 0, 0}, 1560, 930},     // work area unknown
      {1.0f, {0, 0, 300, 200}, 520, 310},  // never below half size
  };
  for (const Case& c : cases) {
    const float scale = fitting_scale(c.display_scale, c.area);
    EXPECT_LE(scale, c.display_scale);
    EXPECT_EQ(scaled_length(logical_window_width, scale), c.width)
        << c.display_scale << " on " << c.area.width << "x" << c.area.height;
    EXPECT_EQ(scaled_length(logical_window_height, scale), c.height)
        << c.display_scale << " on " << c.area.width << "x" << c.area.height;
  }
}

TEST(WindowShell, WindowIsPlacedInsideTheWorkArea) {
  const PixelRect area{0, 40, 1280, 680};      // a taskbar along the top
  const PixelRect second{1280, 0, 1366, 728};  // the monitor to the right
  struct Case {
    PixelRect window, area, placed;
  };
  const Case cases[] = {
      {{-140, -105, 1141, 680}, area, {0, 40, 1141, 680}},     // the old opening place
      {{100, 50, 1141, 680}, area, {100, 40, 1141, 680}},      // moved the least
      {{200, 100, 1141, 680}, area, {139, 40, 1141, 680}},     // off the right and bottom
      {{1000, 300, 1221, 728}, second, {1280, 0, 1221, 728}},  // dragged onto the second
      {{2000, 10, 1221, 728}, second, {1425, 0, 1221, 728}},
      {{50, 60, 1040, 620}, area, {50, 60, 1040, 620}},   // inside already
      {{-10, 500, 1400, 700}, area, {0, 40, 1400, 700}},  // larger: top-left on the area
  };
  for (const Case& c : cases) {
    const PixelRect placed = placed_inside(c.window, c.area);
    EXPECT_EQ(placed, c.placed) << c.window.x << "," << c.window.y << " -> " << placed.x << ","
                                << placed.y;
  }
  EXPECT_EQ(centred_in(1208, 720, {0, 0, 1280, 720}), (PixelRect{36, 0, 1208, 720}));
  EXPECT_EQ(centred_in(1040, 620, second), (PixelRect{1443, 54, 1040, 620}));
}

TEST(WindowShell, DragRegionTakesLogicalPoints) {
  // A window at 150 %: the shell divides its pixels by 1.5 before asking.
  const float scale = 1.5f;
  const auto drags = [&](int x, int y) {
    return in_drag_region(static_cast<float>(x) / scale, static_cast<float>(y) / scale,
                          1560 / scale);
  };
  EXPECT_TRUE(drags(1361, 10));   // 907.3: still left of the controls
  EXPECT_FALSE(drags(1362, 10));  // 908
  EXPECT_TRUE(drags(300, 65));    // y 43.3
  EXPECT_FALSE(drags(300, 66));   // y 44
  EXPECT_FALSE(drags(30, 20));    // the bug-report button (x 20, y 13.3)
  EXPECT_TRUE(drags(23, 20));     // left of it (x 15.3)
}

TEST(WindowShell, EarliestDeadlineKeepsTheEarliestAndClearsOnlyWhenDue) {
  EarliestDeadline deadline;
  EXPECT_FALSE(deadline.pending().has_value());
  EXPECT_TRUE(deadline.lower_to(500));
  EXPECT_FALSE(deadline.lower_to(700));  // later: the earlier one stands
  EXPECT_EQ(deadline.pending(), 500);
  EXPECT_TRUE(deadline.lower_to(300));
  EXPECT_EQ(deadline.pending(), 300);
  EXPECT_FALSE(deadline.take_due(299));
  EXPECT_EQ(deadline.pending(), 300);
  EXPECT_TRUE(deadline.take_due(300));
  EXPECT_FALSE(deadline.pending().has_value());
  EXPECT_FALSE(deadline.take_due(1000));
  EXPECT_TRUE(deadline.lower_to(900));  // a new request after the due one is kept again
}

TEST(WindowShell, EarliestDeadlineUnderConcurrentRequestsEndsAtTheMinimum) {
  EarliestDeadline deadline;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&deadline, t] {
      for (int i = 0; i < 10000; ++i) deadline.lower_to(1'000'000 - i * 4 - t);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(deadline.pending(), 1'000'000 - 9999 * 4 - 3);
}

}  // namespace
}  // namespace kw
