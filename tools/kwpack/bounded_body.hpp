// A response body kept whole in memory, up to a limit: what kwpack check reads of the small files
// it judges as launchers would (a block index, the launcher's build).
#pragma once

#include <cstdint>
#include <string>

#include "updater/http.hpp"

namespace kw::kwpack {

class BoundedBody final : public HttpBodyHandler {
 public:
  // With `only_200`, an answer of another status is not read at all (launchers take only 200).
  BoundedBody(std::uint64_t limit, bool only_200) : limit_(limit), only_200_(only_200) {}
  bool on_response(const HttpResponseHead& head) override {
    status_ = head.status;
    return !only_200_ || status_ == 200;
  }
  bool on_body(const char* data, std::size_t size) override {
    if (size > limit_ - bytes_.size()) {
      too_long_ = true;
      return false;
    }
    bytes_.append(data, size);
    return true;
  }
  long status() const { return status_; }
  const std::string& bytes() const { return bytes_; }
  bool too_long() const { return too_long_; }

 private:
  std::uint64_t limit_;
  bool only_200_;
  long status_ = 0;
  std::string bytes_;
  bool too_long_ = false;
};

}  // namespace kw::kwpack
