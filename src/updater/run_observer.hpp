// What an update run can tell besides its events: the failures that the launcher writes only to
// stderr and to the error log. kwpack sync shows them to the operator; the launcher has no
// observer.
#pragma once

#include <string_view>
#include <vector>

#include "updater/servers.hpp"

namespace kw {

struct FailedAttempt {
  std::string_view path;   // as the manifest lists it
  std::string_view url;    // the address this attempt asked for; empty when there was none
  std::string_view error;  // the text the error log gets
  int attempt = 0;         // 1 to max_attempts; 0 when the job was refused before any attempt
};

// When a run has an observer, it tells the observer in place of writing these stderr lines.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // From the run's own thread: the run goes on without a patch manifest.
  virtual void patch_unavailable(std::string_view error) = 0;
  // From the download workers, several at a time.
  virtual void attempt_failed(const FailedAttempt& attempt) = 0;
  // From the run's own thread once the downloads have ended, when the manifests name mirrors:
  // what each server did.
  virtual void servers_used(const std::vector<ServerReport>& servers) { (void)servers; }
};

}  // namespace kw
