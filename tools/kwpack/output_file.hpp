// Writing kwpack's outputs: never half-written, because a web server may be serving the folder
// while kwpack writes into it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kw::kwpack {

// Writes `bytes` to a side file "{path}.kwpack-tmp" and renames it onto `path`.
Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` to a new file `path` that is readable by its owner only from its first byte,
// and never replaces an existing file: a side file made with O_EXCL and mode 0600, flushed, then
// renamed only if `path` still does not exist.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The side file that write_file_replacing and the xz copies use for `path`.
std::filesystem::path side_file(const std::filesystem::path& path);

// To the file named by `out` (UTF-8) when given, else to stdout.
Result<void> write_output(const std::optional<std::string>& out, std::string_view text);

}  // namespace kw::kwpack
