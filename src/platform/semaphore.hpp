// A counting semaphore on the system's own object: a POSIX semaphore waited on against the
// monotonic clock, a Windows semaphore. libstdc++'s std::counting_semaphore waits for a deadline
// by polling with a back-off that sleeps up to tens of milliseconds, so a waiter could learn of a
// release that long after it happened; here a release wakes the waiter at once.
#pragma once

#include <chrono>
#include <cstdint>

namespace kw::platform {

class Semaphore {
 public:
  // A semaphore the system cannot make stops the process: it needs nothing but a little memory.
  explicit Semaphore(std::uint32_t initial = 0);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  void release(std::uint32_t count = 1);
  void acquire();
  // Takes one count if there is one before `deadline` (at once when it has passed).
  bool try_acquire_until(std::chrono::steady_clock::time_point deadline);
  bool try_acquire_for(std::chrono::steady_clock::duration wait) {
    return try_acquire_until(std::chrono::steady_clock::now() + wait);
  }

 private:
  void* handle_ = nullptr;
};

}  // namespace kw::platform
