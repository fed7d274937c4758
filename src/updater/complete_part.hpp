// A part file that an earlier run left with all its bytes (its rename failed, or the run was cut
// off in the flush before it): whether it may take its destination's name without being fetched
// again. Its record vouches only for where the bytes came from, never for the bytes themselves,
// so they are taken only when the manifest's digest or the server vouches for them.
#pragma once

#include <filesystem>

#include "updater/http.hpp"
#include "updater/part_record.hpp"
#include "updater/verify.hpp"

namespace kw {

// True when the record beside `part` matches `expected` (the record the job's current form would
// carry), the part file has the job's size, and either this run checked it (`part_checked`), its
// SHA-256 is the job's digest or, for a
// job without one, the record says it is complete and the server answers a conditional request
// for the record's validator with 304 (the file is still that version). Otherwise it is to be
// fetched again. `info`: the part file's metadata, as just read (none: there is no part file).
bool part_needs_only_rename(const std::filesystem::path& client_dir, const HttpAgent& agent,
                            const DownloadJob& job, const PartRecord& expected,
                            const std::filesystem::path& part,
                            const std::optional<platform::FileInfo>& info);

// The hash a part file continues with: the bytes already in it, up to `length`, read from
// `client_dir` without following a link.
Result<platform::Sha256> hash_of_part_file(const std::filesystem::path& client_dir,
                                           const std::filesystem::path& part, std::uint64_t length);

}  // namespace kw
