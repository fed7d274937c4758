// Shared by the two implementations and common.cpp: the pieces of the *_below operations and of
// the diagnostics (not part of the platform layer's interface).
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kw::platform {

// The components of `path` below `root` ("." and empty ones dropped); none when `path` does not
// lie below `root` or is `root` itself.
std::optional<std::vector<std::filesystem::path>> parts_below(const std::filesystem::path& root,
                                                              const std::filesystem::path& path);

Failure link_failure(const std::filesystem::path& link);
// A FIFO, a device or a folder where a file was to be opened.
Failure not_regular_failure(const std::filesystem::path& path);
// A file to be written that has more names than this one (a hard link).
Failure hard_link_failure(const std::filesystem::path& path);

// Writes `text` (UTF-8, its control characters as they are) to `stream` as console text when
// `stream` is a console; false (nothing written) when it is not.
bool write_console_text(std::string_view text, std::FILE* stream);

}  // namespace kw::platform
