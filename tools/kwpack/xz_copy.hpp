// The xz copies beside a manifest: each client file compressed with liblzma at preset 6,
// multi-threaded, read and written in chunks so that no file is ever held in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/result.hpp"

namespace kw::kwpack {

// Compresses `source` (of `size` bytes) into `target`, through a side file renamed at the end.
// Returns the copy's size, or none when the copy would not be smaller than the file: then no
// copy is left at `target` (an older one is removed), and compression stops as soon as that is
// known. `progress` is told how many more bytes of the source have been compressed.
// A copy already at `target` is kept when its source record (below) names the file's current
// content; any other copy is made again. A file changed in place keeps its size, so its size
// alone cannot tell a stale copy.
Result<std::optional<std::uint64_t>> write_xz_copy(
    const std::filesystem::path& source, std::uint64_t size, const std::filesystem::path& target,
    const std::function<void(std::uint64_t)>& progress);

// Whether `target` holds the xz copy of `source` as the file is now: beside every copy kwpack
// keeps "{copy}.source", the size and the BLAKE2b-256 of the content it was made from. False for
// a copy without that record (made by an older kwpack) and when there is no copy.
Result<bool> xz_copy_is_current(const std::filesystem::path& source,
                                const std::filesystem::path& target);

}  // namespace kw::kwpack
