// The launcher version record that the operator publishes (version.json), version numbers, and
// the signature a published launcher build must carry: read by the launcher's self-update and by
// kwpack check, so that both judge a release alike.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "updater/minisign.hpp"

namespace kw {

// The launcher version record.
struct Info {
  std::string version;
  std::string url;        // empty: the launcher_url of the settings
  std::string signature;  // minisign signature text of the executable; empty when not given
  std::optional<std::uint64_t> size = std::nullopt;  // of the executable; the download stops there
};
Result<Info> read_info(std::string_view text);

// How far a launcher download may go, whatever size the record gives.
inline constexpr std::uint64_t default_launcher_size_limit = 256ull * 1024 * 1024;

// The downloaded build must be signed with the update key, and the signed trusted comment must
// name the record's version as the one the build carries: an older signed build published under
// a newer number is refused, and so is a record whose number the build would not report, which
// would update again at every start.
Result<void> check_launcher_signature(const minisign::PublicKey& key, const Info& info,
                                      const std::filesystem::path& file);
// The same checks of a build in memory, but for the comparison with this build's own version:
// what kwpack check reads of a release, whichever version kwpack is.
Result<void> check_published_launcher(const minisign::PublicKey& key, const Info& info,
                                      std::string_view bytes);

// "v1.2rc.x" -> 1, 2, 0: leading digits of each "."-separated part (0 when none or too big),
// padded to three numbers.
std::vector<std::uint64_t> parse_version_parts(std::string_view text);
// Whether `published` is newer than this launcher's own version.
bool is_newer_launcher_version(std::string_view published);

}  // namespace kw
