// The semaphore on Windows: a semaphore object. WaitForSingleObject counts in milliseconds on the
// system's timer, which may wake it a little before the deadline; the wait then goes on for the
// rest, so a time-out never comes early.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/semaphore.hpp"

namespace kw::platform {

namespace {

[[noreturn]] void failed(const char* call) {
  std::fprintf(stderr, "semaphore: %s failed (os error %lu)\n", call, GetLastError());
  std::abort();
}

}  // namespace

Semaphore::Semaphore(std::uint32_t initial)
    : handle_(CreateSemaphoreW(nullptr, static_cast<LONG>(initial), LONG_MAX, nullptr)) {
  if (handle_ == nullptr) failed("CreateSemaphoreW");
}

Semaphore::~Semaphore() { CloseHandle(handle_); }

void Semaphore::release(std::uint32_t count) {
  if (count > 0 && !ReleaseSemaphore(handle_, static_cast<LONG>(count), nullptr))
    failed("ReleaseSemaphore");
}

void Semaphore::acquire() {
  if (WaitForSingleObject(handle_, INFINITE) != WAIT_OBJECT_0) failed("WaitForSingleObject");
}

bool Semaphore::try_acquire_until(std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  for (;;) {
    // Whole milliseconds, rounded up, below INFINITE; a later deadline is reached in steps.
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    const DWORD wait = static_cast<DWORD>(
        std::clamp<milliseconds::rep>(left.count(), 0, milliseconds::rep{INFINITE} - 1));
    const DWORD result = WaitForSingleObject(handle_, wait);
    if (result == WAIT_OBJECT_0) return true;
    if (result != WAIT_TIMEOUT) failed("WaitForSingleObject");
    if (wait == 0) return false;
  }
}

}  // namespace kw::platform
