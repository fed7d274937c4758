// The launcher's self-update: the worker that reads the published version record
// (updater/launcher_record.hpp), downloads a newer launcher, checks that it is an executable of
// this system signed with the build's update key, swaps it in for the running executable and starts
// it.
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
#include "updater/launcher_record.hpp"
#include "updater/minisign.hpp"
#include "updater/repaint.hpp"

namespace kw {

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
