// An environment variable set for the lifetime of one object, then restored (or removed).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace kw::test {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    set(value.c_str());
  }
  ~ScopedEnv() { set(previous_ ? previous_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const char* value) {
    platform::set_environment_variable(
        name_, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }

  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace kw::test
