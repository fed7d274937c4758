// The delta form of one download attempt: the job's block index is fetched and checked against
// the manifest, the file the client folder holds is scanned for the new file's blocks, and the
// part file is written in order from local copies and fetched ranges, hashed as it is written.
// The finished part file goes to the finisher like any other. The old file is only read.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "updater/download.hpp"
#include "updater/finisher.hpp"

namespace kw {

struct DeltaOutcome {
  enum class Kind {
    done,       // the complete, checked part file is the finisher's
    not_taken,  // nothing to build from, or the whole file costs less: the plain way, no note
    fall_back,  // a fault: the plain way in the same attempt, after one error log line
  };
  Kind kind = Kind::done;
  std::string text;  // for fall_back
};

// `url`: the plain file's address for this attempt. `credit`: transfer bytes as they arrive.
DeltaOutcome delta_attempt(DownloadShared& shared, Finisher& finisher, DownloadJob& job,
                           const std::filesystem::path& destination,
                           const std::filesystem::path& part, const std::string& url,
                           const std::function<void(std::uint64_t)>& credit);

}  // namespace kw
