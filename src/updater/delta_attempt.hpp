// The delta form of one download attempt: the job's block index is fetched and checked against
// the manifest, the file the client folder holds is scanned for the new file's blocks, and the
// part file is written in order from local copies and fetched ranges, hashed as it is written.
// The finished part file goes to the finisher like any other. The old file is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "updater/block_index.hpp"
#include "updater/delta_plan.hpp"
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

// What the check phase learnt of a job's delta form: the index, checked, and the plan of the
// local file; or the fault that prevents them, which the job's first attempt logs as it falls
// back.
struct DeltaPrepared {
  BlockIndex index;
  DeltaPlan plan;
  std::string fault;
  std::uint64_t whole_transfer = 0;  // the job's own transfer size, before planning changed it
};

// The check phase's part: for each job with an index and a file to build from, on up to
// `threads` threads, the index is fetched and the local file scanned; the job's transfer size
// becomes the bytes it will fetch, or, where the whole file or its xz copy costs less, the job
// loses its index. Returns the new total of the transfer sizes.
std::uint64_t prepare_delta_jobs(std::vector<DownloadJob>& jobs,
                                 const std::filesystem::path& client_dir, const HttpAgent& agent,
                                 std::size_t threads);

// `addresses`: this attempt's server; an index not fetched yet comes from its delta_url, the
// ranges from its url. `credit`: transfer bytes as they arrive.
DeltaOutcome delta_attempt(DownloadShared& shared, Finisher& finisher, DownloadJob& job,
                           const std::filesystem::path& destination,
                           const std::filesystem::path& part, const AttemptAddresses& addresses,
                           const std::function<void(std::uint64_t)>& credit);

}  // namespace kw
