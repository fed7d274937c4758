// Room on the client folder's disk for an update run's downloads: checked before the first
// request, so that a manifest of files larger than the disk starts nothing, and told to the
// player in the progress line's units.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "updater/verify.hpp"

namespace kw {

// Where the free space of a folder's volume comes from (platform::free_disk_space; tests give
// their own). None: not known.
using FreeSpaceSource = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// What the jobs will still write into the client folder: each job's finished size (its transfer
// size when the manifest gives none) less what its part file already holds, summed and held at
// the largest value. With `skip_current`, a job whose destination already has its size counts
// nothing (it was brought in by this run).
std::uint64_t bytes_to_write(const std::filesystem::path& client_dir,
                             const std::vector<DownloadJob>& jobs, bool skip_current = false);

// "Недостаточно места на диске: нужно {}, свободно {}" with format_size of both.
std::string disk_space_text(std::uint64_t needed, std::uint64_t available);

// The text above when `needed` bytes do not fit in what `free_space` gives for the client
// folder; none when they fit or the free space is not known.
std::optional<std::string> disk_space_shortage(const std::filesystem::path& client_dir,
                                               std::uint64_t needed,
                                               const FreeSpaceSource& free_space);

}  // namespace kw
