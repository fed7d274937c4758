// The semaphore on POSIX: sem_t, whose timed wait takes a deadline on CLOCK_MONOTONIC, the clock
// behind std::chrono::steady_clock, so a change of the wall clock moves no deadline.
#include <semaphore.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/semaphore.hpp"

namespace kw::platform {

namespace {

sem_t* native(void* handle) { return static_cast<sem_t*>(handle); }

[[noreturn]] void failed(const char* call) {
  std::fprintf(stderr, "semaphore: %s failed (os error %d)\n", call, errno);
  std::abort();
}

}  // namespace

Semaphore::Semaphore(std::uint32_t initial) : handle_(new sem_t) {
  if (sem_init(native(handle_), 0, initial) != 0) failed("sem_init");
}

Semaphore::~Semaphore() {
  sem_destroy(native(handle_));
  delete native(handle_);
}

void Semaphore::release(std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (sem_post(native(handle_)) != 0) failed("sem_post");
}

void Semaphore::acquire() {
  while (sem_wait(native(handle_)) != 0)
    if (errno != EINTR) failed("sem_wait");
}

bool Semaphore::try_acquire_until(std::chrono::steady_clock::time_point deadline) {
  const auto since = deadline.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec at{};
  at.tv_sec = static_cast<std::time_t>(seconds.count());
  at.tv_nsec = static_cast<long>(std::chrono::nanoseconds(since - seconds).count());
  if (at.tv_sec < 0) at = timespec{};  // long past: sem_clockwait refuses a negative time
  while (sem_clockwait(native(handle_), CLOCK_MONOTONIC, &at) != 0) {
    if (errno == ETIMEDOUT) return false;
    if (errno != EINTR) failed("sem_clockwait");
  }
  return true;
}

}  // namespace kw::platform
