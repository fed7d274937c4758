// The progress line: size texts, remaining time, and whole ticks.
#include "updater/progress.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kw {
namespace {

TEST(ProgressFormatSize, UnitsAndRounding) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 КБ"},
      {512, "0 КБ"},   // 0.5: a tie goes to the even digit
      {1536, "2 КБ"},  // 1.5
      {2560, "2 КБ"},  // 2.5
      {1048575, "1024 КБ"},
      {1048576, "1 МБ"},
      {1073741823, "1024 МБ"},
      {1073741824, "1.0 ГБ"},
      {1181116006, "1.1 ГБ"},  // 1.1 GiB and a little
      {std::numeric_limits<std::uint64_t>::max(), "17179869184.0 ГБ"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << "bytes " << c.bytes;
}

TEST(ProgressRemaining, SecondsMinutesHours) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "~1 с"},          {59, "~59 с"},        {60, "~1 мин"},         {3599, "~59 мин"},
      {3600, "~1 ч 0 мин"}, {7260, "~2 ч 1 мин"}, {90061, "~25 ч 1 мин"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_remaining(c.seconds), c.text) << "seconds " << c.seconds;
}

TEST(ProgressTick, Lines) {
  constexpr std::uint64_t mib = 1048576;
  struct Case {
    std::uint64_t done, total;
    double elapsed;
    bool finished;
    const char* line;
  };
  const Case cases[] = {
      // Nothing to measure: 100 %, and the speed still shows while workers run.
      {0, 0, 1.0, false, "100% · 0 КБ/0 КБ · 0.0 МБ/с"},
      {0, 0, 1.0, true, "100% · 0 КБ/0 КБ"},
      // Percent is cut, not rounded, and exact for small totals.
      {29, 100, 1.0, false, "29% · 0 КБ/0 КБ · 0.0 МБ/с"},
      {999, 1000, 1.0, false, "99% · 1 КБ/1 КБ · 0.0 МБ/с"},
      // 1 MiB/s with 10 MiB to go.
      {mib, 11 * mib, 1.0, false, "9% · 1 МБ/11 МБ · 1.0 МБ/с · ~10 с"},
      // Remaining 0.4 s still shows as one second; 59.9 s as 59.
      {mib, mib + 419430, 1.0, false, "71% · 1 МБ/1 МБ · 1.0 МБ/с · ~1 с"},
      {mib, mib + 62809702, 1.0, false, "1% · 1 МБ/61 МБ · 1.0 МБ/с · ~59 с"},
      {mib, 61 * mib, 1.0, false, "1% · 1 МБ/61 МБ · 1.0 МБ/с · ~1 мин"},
      {mib, 7261 * mib, 1.0, false, "0% · 1 МБ/7.1 ГБ · 1.0 МБ/с · ~2 ч 1 мин"},
      // 65,536 B/s is not enough for a remaining time; one byte more is.
      {65536, 10 * mib, 1.0, false, "0% · 64 КБ/10 МБ · 0.1 МБ/с"},
      {65537, 10 * mib, 1.0, false, "0% · 64 КБ/10 МБ · 0.1 МБ/с · ~2 мин"},
      // Done: no speed, no remaining time.
      {10 * mib, 10 * mib, 5.0, true, "100% · 10 МБ/10 МБ"},
      {5 * mib, 10 * mib, 5.0, true, "50% · 5 МБ/10 МБ"},
      // A zero elapsed time counts as a millisecond.
      {mib, 2000 * mib, 0.0, false, "0% · 1 МБ/2.0 ГБ · 1000.0 МБ/с · ~1 с"},
  };
  for (const Case& c : cases) {
    const std::string line = progress_tick(c.done, c.total, c.elapsed, c.finished).line;
    EXPECT_EQ(line, c.line) << "done " << c.done << " total " << c.total << " elapsed " << c.elapsed
                            << " finished " << c.finished;
  }
}

TEST(ProgressTick, Fraction) {
  struct Case {
    std::uint64_t done, total;
    float fraction;
  };
  const Case cases[] = {{0, 0, 0.0f}, {5, 0, 0.0f}, {1, 4, 0.25f}, {4, 4, 1.0f}, {9, 4, 1.0f}};
  for (const Case& c : cases) {
    EXPECT_EQ(progress_tick(c.done, c.total, 1.0, false).fraction, c.fraction)
        << "done " << c.done << " total " << c.total;
  }
}

TEST(ProgressTick, ShownBytesNeverPassTheTotal) {
  EXPECT_EQ(progress_tick(3 * 1048576, 1048576, 1.0, false).line, "100% · 1 МБ/1 МБ · 3.0 МБ/с");
}

}  // namespace
}  // namespace kw
