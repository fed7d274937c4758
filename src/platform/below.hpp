// Shared by the two implementations of the *_below operations (not part of the platform layer's
// interface).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/result.hpp"

namespace kw::platform {

// The components of `path` below `root` ("." and empty ones dropped); none when `path` does not
// lie below `root` or is `root` itself.
std::optional<std::vector<std::filesystem::path>> parts_below(const std::filesystem::path& root,
                                                              const std::filesystem::path& path);

Failure link_failure(const std::filesystem::path& link);

}  // namespace kw::platform
