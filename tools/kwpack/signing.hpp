// Signatures kwpack makes for other commands: the .minisig beside a manifest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kw::kwpack {

// The text of the "{file}.minisig" of a manifest's exact bytes, signed with the secret key in
// `key_file`. Its trusted comment names the time of signing, the file name and the version the
// launcher checks, and with `expires_in` (seconds) the time the signature stops counting.
Result<std::string> manifest_signature(const std::filesystem::path& key_file,
                                       std::string_view bytes, std::string_view file_name,
                                       const std::optional<std::string>& version,
                                       std::optional<std::int64_t> expires_in);

// Why a manifest without digests gets no signature: a launcher that checks signatures refuses it,
// since sizes alone would let a mirror swap a file's content under a valid signature.
inline constexpr std::string_view unhashed_signature_refused =
    "a launcher built with KW_SIGNED_MANIFESTS refuses a signed manifest without digests "
    "(\"hash\": \"sha256\")";

// The value of --expires-in: whole days ("30d") or hours ("12h"), at least an hour and at most
// ten years; in seconds.
Result<std::int64_t> expiry_duration(std::string_view text);

}  // namespace kw::kwpack
