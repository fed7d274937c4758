// The terminal progress bar: redrawn in place with "\r" at most ten times a second.
#include "progress_bar.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/platform.hpp"
#include "updater/text.hpp"

namespace kw::kwpack {

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(100);
constexpr std::size_t bar_cells = 24;
constexpr std::size_t item_width = 36;

// The end of a long name says most about the file.
std::string tail(std::string_view text, std::size_t width) {
  if (count_code_points(text) <= width) return std::string(text);
  return "…" + std::string(last_code_points(text, width - 1));
}

}  // namespace

ProgressBar::ProgressBar(std::string_view what, std::uint64_t total_bytes)
    : active_(isatty(2) != 0 && total_bytes > 0), what_(what), total_(total_bytes) {
  draw(true);
}

ProgressBar::~ProgressBar() {
  if (!active_) return;
  draw(true);
  platform::write_diagnostic("");
}

void ProgressBar::set_item(std::string_view name) {
  item_ = tail(name, item_width);
  draw(false);
}

void ProgressBar::advance(std::uint64_t bytes) {
  done_ = std::min(total_, done_ + bytes);
  draw(false);
}

void ProgressBar::draw(bool now) {
  if (!active_) return;
  const auto time = std::chrono::steady_clock::now();
  if (!now && time - last_draw_ < redraw_interval) return;
  last_draw_ = time;

  const double fraction = static_cast<double>(done_) / static_cast<double>(total_);
  const auto filled = static_cast<std::size_t>(fraction * bar_cells);
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "] %3d%%  %.1f/%.1f MB  ",
                static_cast<int>(fraction * 100), static_cast<double>(done_) / 1e6,
                static_cast<double>(total_) / 1e6);
  std::string line = what_ + " [" + std::string(filled, '#') +
                     std::string(bar_cells - filled, '.') + numbers + item_;
  const std::size_t width = count_code_points(line);
  // Blank out what a longer previous line left behind.
  if (width < last_width_) line.append(last_width_ - width, ' ');
  last_width_ = width;
  platform::redraw_diagnostic_line(line);
}

}  // namespace kw::kwpack
