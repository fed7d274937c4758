// The HTTP agent's settings for tests against 127.0.0.1: the product's, with time-outs short
// enough that a stalled test server is given up on quickly (the product waits 8 s and 30 s).
#pragma once

#include <chrono>

#include "updater/http.hpp"

namespace kw::test {

inline HttpSettings fast_agent(std::chrono::milliseconds read_timeout = std::chrono::milliseconds{
                                   2000}) {
  HttpSettings settings;
  settings.connect_timeout = std::chrono::milliseconds{2000};
  settings.read_timeout = read_timeout;
  return settings;
}

}  // namespace kw::test
