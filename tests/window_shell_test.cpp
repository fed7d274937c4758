// The window shell's pure parts: which points of the window move it, and the bookkeeping of the
// earliest delayed repaint.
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
      {0, 0, true},      {15, 20, true},    {100, 7, true},    {100, 36, true},  {188, 20, true},
      {500, 43, true},   {907, 0, true},    {907, 43, true},   {16, 8, false},   {187, 35, false},
      {100, 20, false},  {908, 0, false},   {1039, 20, false}, {500, 44, false}, {0, 44, false},
      {500, 300, false}, {-1, 10, false},   {10, -1, false},
  };
  for (const Case& c : cases) EXPECT_EQ(in_drag_region(c.x, c.y, 1040), c.drags) << c.x << "," << c.y;
  // The controls are anchored to the right edge.
  EXPECT_TRUE(in_drag_region(1100, 10, 1400));
  EXPECT_FALSE(in_drag_region(1300, 10, 1400));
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
