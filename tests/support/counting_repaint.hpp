// A repaint target that counts what it is asked, for tests of the workers and of LauncherApp.
// Workers ask from their own threads, so every count is atomic.
#pragma once

#include <atomic>
#include <chrono>

#include "updater/repaint.hpp"

namespace kw::test {

class CountingRepaint final : public RepaintTarget {
 public:
  void request_repaint(std::chrono::milliseconds delay) override {
    if (delay.count() == 0)
      ++immediate;
    else
      last_delay = delay;
    ++total;
  }
  std::atomic<int> immediate{0};  // asked for a repaint now
  std::atomic<int> total{0};      // asked at all, now or later
  std::atomic<std::chrono::milliseconds> last_delay{std::chrono::milliseconds{0}};
};

}  // namespace kw::test
