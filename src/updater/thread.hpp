// Detached worker threads. A worker that cannot be started leaves the launcher unable to work,
// so the process stops with "failed to spawn thread".
#pragma once

#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

#include "platform/platform.hpp"

namespace kw {

template <class F>
void spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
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
