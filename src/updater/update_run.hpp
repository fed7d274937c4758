// The update run: fetches the client and patch manifests, verifies the client folder against
// both, downloads what differs with up to four workers, and reports a progress line every tick.
// Every run ends with exactly one Done or Failed.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "updater/channel.hpp"
#include "updater/disk_space.hpp"
#include "updater/freshness.hpp"
#include "updater/http.hpp"
#include "updater/manifest.hpp"
#include "updater/repaint.hpp"
#include "updater/run_observer.hpp"
#include "updater/servers.hpp"
#include "updater/update_events.hpp"
#include "updater/verify.hpp"

namespace kw {

inline constexpr std::size_t max_download_workers = 4;

// The product's values; tests shorten the waits.
struct UpdateRunOptions {
  std::chrono::milliseconds tick_interval{600};
  std::chrono::milliseconds retry_wait_unit{400};
  HttpSettings agent;  // of the one agent the manifest requests and all download workers share
  RunObserver* observer = nullptr;  // told of failures in place of the stderr lines
  // The executable whose files no entry may replace; none: the running one.
  std::optional<std::filesystem::path> launcher_exe;
  // Another run holding the client folder is waited for (the launcher, with a status line), or
  // ends this run at once with Failed (kwpack sync).
  bool wait_for_other_run = true;
  // The repair check ("Проверить обновления", kwpack sync --verify) reads the files as well.
  CheckDepth depth = CheckDepth::length;
  std::size_t hash_threads = 4;  // of the full check
  // Manifests are taken only signed with this key (empty: unsigned ones are read).
  std::string manifest_key = std::string(manifest_public_key());
  // The clock signed manifests' expiry and the remembered times are judged by.
  std::function<std::int64_t()> now = unix_now;
  ServerRest server_rest;  // of a mirror or base that failed
  // The free space of the client folder's volume, checked before any download.
  FreeSpaceSource free_space = platform::free_disk_space;
};

// The lock file an update run holds for its whole length: system/launcher/update.lock.
std::filesystem::path update_lock_path(const std::filesystem::path& client_dir);

// Entries naming one file (after resolve_client_path, in the file system's case rule) become one
// job: the last of them, so that a patch entry wins over the client manifest's, as a patch
// replaces what it lists, and a later entry of one manifest over an earlier one. Two jobs on one
// file would write one part file at once. Gives the total transfer size of the jobs kept.
std::uint64_t keep_one_job_per_file(std::vector<DownloadJob>& jobs);

// Largest size first; jobs of equal size keep their order (client-manifest jobs, then patch jobs).
void sort_largest_first(std::vector<DownloadJob>& jobs);

// Without a patch address the run has no patch manifest (and says nothing about it).
void run_update(const std::string& manifest_url, const std::optional<std::string>& patch_url,
                const std::filesystem::path& client_dir, const Sender<UpdateEvent>& events,
                const RepaintHandle& repaint, const UpdateRunOptions& options = {});

}  // namespace kw
