// Signatures kwpack makes for other commands: the .minisig beside a manifest.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kw::kwpack {

// The text of the "{file}.minisig" of a manifest's exact bytes, signed with the secret key in
// `key_file`. Its trusted comment names the file name and the version the launcher checks.
Result<std::string> manifest_signature(const std::filesystem::path& key_file,
                                       std::string_view bytes, std::string_view file_name,
                                       const std::optional<std::string>& version);

}  // namespace kw::kwpack
