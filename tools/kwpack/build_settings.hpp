// The build settings of this kwpack that change what a launcher of the same build accepts, so
// that the operator's checks and signatures can say which launcher they stand for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "updater/minisign.hpp"

namespace kw::kwpack {

// "signed manifests on|off, update key ID|none, site ORIGIN".
std::string build_settings_text();

// The keys of KW_UPDATE_PUBLIC_KEY, which a launcher of this build trusts, newest first.
std::vector<minisign::PublicKey> build_keys();

// The key ids of KW_UPDATE_PUBLIC_KEY as minisign prints them, apart by ", "; empty without one.
std::string build_key_id();

// The warning to print before signing with the key `key_file` (id `key_id_hex`, public half
// `public_key`, 32 bytes) when launchers of this build would not take what it signs; empty when
// they would. `what` names what is signed ("launcher updates", "manifests"); `without_key` says
// what launchers of a build without an update key do instead.
std::string foreign_key_warning(std::string_view key_file, std::string_view key_id_hex,
                                const unsigned char* public_key, std::string_view what,
                                std::string_view without_key);

}  // namespace kw::kwpack
