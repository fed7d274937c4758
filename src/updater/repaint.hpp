// RepaintHandle: a small copyable handle through which any thread asks the UI thread for a
// repaint, now or after a delay. The window shell provides the target (it wakes the event loop);
// tests provide one that counts.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

namespace kw {

class RepaintTarget {
 public:
  virtual ~RepaintTarget() = default;
  virtual void request_repaint(std::chrono::milliseconds delay) = 0;
};

class RepaintHandle {
 public:
  RepaintHandle() = default;
  explicit RepaintHandle(std::shared_ptr<RepaintTarget> target) : target_(std::move(target)) {}

  void request_repaint() const { request_repaint_after(std::chrono::milliseconds{0}); }
  void request_repaint_after(std::chrono::milliseconds delay) const {
    if (target_) target_->request_repaint(delay);
  }

 private:
  std::shared_ptr<RepaintTarget> target_;
};

}  // namespace kw
