// What the build settings mean for the operator's commands.
#include "build_settings.hpp"

#include <algorithm>
#include <vector>

#include <kw/build_config.hpp>

#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace kw::kwpack {

// Turns the build's update key setting into parsed keys, and from them makes the id list, the
// settings line and the warning about a signing key that this build's launchers refuse. Nothing is
// cached: each call parses the setting anew. An unset key gives an empty list, which the settings
// line shows as "none".
std::vector<minisign::PublicKey> build_keys() {
  if (build::update_public_key().empty()) return {};
  Result<std::vector<minisign::PublicKey>> keys =
      minisign::parse_public_keys(build::update_public_key());
  if (!keys) return {};  // CMake refuses a malformed key before anything is built
  return *keys;
}

std::string build_key_id() {
  std::string ids;
  for (const minisign::PublicKey& key : build_keys())
    ids += (ids.empty() ? "" : ", ") + minisign::key_id_hex(key.key_id);
  return ids;
}

std::string build_settings_text() {
  const std::string ids = build_key_id();
  return std::string("signed manifests ") + (manifest_public_key().empty() ? "off" : "on") +
         ", update key " + (ids.empty() ? "none" : ids) + ", site " +
         std::string(build::site_origin);
}

// The match is on the key bytes; the id passed in only goes into the text. `public_key` must hold
// as many bytes as a parsed key, because std::equal gets no end for it. Without build keys the
// loop finds no match, so a warning always follows.
std::string foreign_key_warning(std::string_view key_file, std::string_view key_id_hex,
                                const unsigned char* public_key, std::string_view what,
                                std::string_view without_key) {
  const std::vector<minisign::PublicKey> trusted = build_keys();
  for (const minisign::PublicKey& key : trusted)
    if (std::equal(key.key.begin(), key.key.end(), public_key)) return {};
  std::string warning =
      "kwpack: warning: " + std::string(key_file) + " is key " + std::string(key_id_hex) + ", but ";
  if (trusted.empty())
    warning += "this build has no KW_UPDATE_PUBLIC_KEY: its launchers " + std::string(without_key);
  else
    warning += "this build's launchers trust key " + build_key_id() + " and refuse " +
               std::string(what) + " signed with it";
  return warning;
}

}  // namespace kw::kwpack
