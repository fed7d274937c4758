// The update run: fetches the client and patch manifests, verifies the client folder against
// both, downloads what differs with up to four workers, and reports a progress line every tick.
// Every run ends with exactly one Done or Failed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "updater/channel.hpp"
#include "updater/http.hpp"
#include "updater/repaint.hpp"
#include "updater/run_observer.hpp"
#include "updater/update_events.hpp"
#include "updater/verify.hpp"

namespace kw {

inline constexpr std::size_t max_download_workers = 4;

// The product's values; tests shorten the waits.
struct UpdateRunOptions {
  std::chrono::milliseconds tick_interval{600};
  std::chrono::milliseconds retry_wait_unit{400};
  HttpSettings agent;  // of the manifest requests and of the one agent all download workers share
  RunObserver* observer = nullptr;  // told of failures in place of the stderr lines
};

// Largest size first; jobs of equal size keep their order (client-manifest jobs, then patch jobs).
void sort_largest_first(std::vector<DownloadJob>& jobs);

// Without a patch address the run has no patch manifest (and says nothing about it).
void run_update(const std::string& manifest_url, const std::optional<std::string>& patch_url,
                const std::filesystem::path& client_dir, const Sender<UpdateEvent>& events,
                const RepaintHandle& repaint, const UpdateRunOptions& options = {});

}  // namespace kw
