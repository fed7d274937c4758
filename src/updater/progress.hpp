// The texts of the update run's progress line: sizes, remaining time and the line of one tick.
// Pure functions, so that every rounding rule is checked by a table.
#pragma once

#include <cstdint>
#include <string>

namespace kw {

// "{:.0} КБ" below 1 MiB, "{:.0} МБ" below 1 GiB, else "{:.1} ГБ"; ties round to the even digit.
std::string format_size(std::uint64_t bytes);

// "~{} с" (at least 1), "~{} мин" or "~{} ч {} мин" for a whole number of seconds.
std::string format_remaining(std::uint64_t seconds);

struct ProgressTick {
  float fraction = 0;  // for the progress bar
  std::string line;    // for the status line
};

// One tick from the bytes credited so far, the run's total, the seconds since the downloads
// started, and whether every worker had ended before the counters were read.
ProgressTick progress_tick(std::uint64_t done, std::uint64_t total, double elapsed_seconds,
                           bool finished);

}  // namespace kw
