// The launcher's self-update: the published version record, version numbers, and the worker that
// downloads a newer launcher, checks that it is an executable of this system signed with the
// build's update key, swaps it in for the running executable and starts it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/messages.hpp"
#include "platform/platform.hpp"
#include "platform/result.hpp"
#include "updater/channel.hpp"
#include "updater/disk_space.hpp"
#include "updater/http.hpp"
#include "updater/minisign.hpp"
#include "updater/repaint.hpp"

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

// "v1.2rc.x" -> 1, 2, 0: leading digits of each "."-separated part (0 when none or too big),
// padded to three numbers.
std::vector<std::uint64_t> parse_version_parts(std::string_view text);
// Whether `published` is newer than this launcher's own version.
bool is_newer_launcher_version(std::string_view published);

// Steps the verified new file into the place of the running executable: the running image
// becomes the old file (Windows lets a running executable be renamed, never replaced or
// deleted), then the new file takes its name. On either failure the diagnostic line is written,
// the new file is deleted and the executable is the running launcher again.
enum class SwapOutcome {
  swapped,
  running_executable_kept,  // the running executable could not be moved aside
  new_file_refused,         // the new file could not take its name; the old file went back
};
SwapOutcome swap_in_new_launcher(const std::filesystem::path& executable,
                                 const std::filesystem::path& new_file);

struct SelfUpdateOptions {
  std::filesystem::path executable;  // the running launcher executable
  std::string
      public_key;     // minisign public key texts, apart by commas; empty: nothing is installed
  HttpSettings http;  // both requests; the download also refuses http redirects
  // Starts the executable with no arguments in this process's working folder.
  std::function<std::optional<platform::SpawnError>(const std::filesystem::path&)> start;
  // Ends the process once the new launcher runs (the product never comes back from it).
  std::function<void(int)> exit;
  // The free space of the launcher's folder, checked against the record's size first.
  FreeSpaceSource free_space = platform::free_disk_space;
};

void run_self_update(const SelfUpdateOptions& options, const std::string& launcher_version_url,
                     const std::string& launcher_url, const Sender<LauncherStatus>& tx,
                     const RepaintHandle& repaint);

// The product's worker: the running executable, the build's update key, the product's agent.
void run_self_update(const std::string& launcher_version_url, const std::string& launcher_url,
                     const Sender<LauncherStatus>& tx, const RepaintHandle& repaint);

}  // namespace kw
