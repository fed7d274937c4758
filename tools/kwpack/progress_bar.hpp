// A one-line progress bar on stderr for kwpack's long steps. It draws only when stderr is a
// terminal, so logs and pipes get the summary lines and nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kw::kwpack {

class ProgressBar {
 public:
  ProgressBar(std::string_view what, std::uint64_t total_bytes);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ~ProgressBar();  // draws the final state and ends the line

  void set_item(std::string_view name);
  void advance(std::uint64_t bytes);

 private:
  void draw(bool now);

  bool active_;
  std::string what_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::string item_;
  std::chrono::steady_clock::time_point last_draw_{};
  std::size_t last_width_ = 0;
};

}  // namespace kw::kwpack
