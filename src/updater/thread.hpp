// Detached worker threads. A worker that cannot be started leaves the launcher unable to work,
// so the process stops with "failed to spawn thread".
#pragma once

#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "platform/platform.hpp"
#include "platform/semaphore.hpp"

namespace kw {

// The body waits until its thread is detached. MinGW's winpthreads recycles the record of a
// thread that has ended when it is detached, while that thread's end (its TLS callback, which
// Wine runs under the loader lock) may still write to it; the next thread started took the
// record over and could lose its start routine, ending before its body ran (the version probe
// then never answered). Detached first, a thread hands its record back itself before it ends.
// The wait is on the system's semaphore: libstdc++ 12's std::latch on MinGW now and then missed
// its count-down, and the worker waited for ever.
template <class F>
void spawn_detached(F&& body) {
  try {
    auto detached = std::make_shared<platform::Semaphore>();
    std::thread thread([detached, body = std::forward<F>(body)]() mutable {
      detached->acquire();
      body();
    });
    thread.detach();
    detached->release();
  } catch (const std::exception&) {
    platform::write_diagnostic("failed to spawn thread");
    std::abort();
  }
}

// A joinable thread with the same failure rule (the update run joins its download workers).
template <class F>
std::thread spawn_joinable(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::exception&) {
    platform::write_diagnostic("failed to spawn thread");
    std::abort();
  }
}

}  // namespace kw
