// File verification: compares one manifest with the client folder by file length and lists
// every file that has to be downloaded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "updater/channel.hpp"
#include "updater/manifest.hpp"
#include "updater/part_record.hpp"
#include "updater/repaint.hpp"
#include "updater/update_events.hpp"

namespace kw {

// An atomic counter that can be moved. Jobs are built and sorted by one thread before any
// download worker sees them; only then does the counter need to be atomic.
class MovableAtomic : public std::atomic<std::uint64_t> {
 public:
  using std::atomic<std::uint64_t>::operator=;
  MovableAtomic() : std::atomic<std::uint64_t>(0) {}
  MovableAtomic(MovableAtomic&& other) noexcept
      : std::atomic<std::uint64_t>(other.load(std::memory_order_relaxed)) {}
  MovableAtomic& operator=(MovableAtomic&& other) noexcept {
    store(other.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
};

struct DeltaPrepared;

// One file to download.
struct DownloadJob {
  std::string path;                   // the manifest's path as written; names the file in messages
  std::string url;                    // the plain file
  std::optional<std::string> xz_url;  // when set, only this xz copy is fetched
  std::uint64_t size = 0;             // of the finished file; 0: not given, not checked
  std::uint64_t transfer_size = 0;    // bytes the transfer carries; caps the progress credit
  std::optional<platform::Sha256Digest>
      sha256;                     // of the finished file, when the manifest is hashed
  std::optional<DeltaRef> delta;  // its block index, when the manifest is hashed and gives one
  std::shared_ptr<const DeltaPrepared> delta_prepared;  // by the check phase (delta_attempt.hpp)
  // The group of the run's servers (ServerPool) that can serve it; none: its own addresses only.
  std::optional<std::size_t> server_group;
  MovableAtomic credited;  // bytes of this job already added to the run's progress
  // This run wrote and checked the part file beside the destination; only its rename failed.
  // Touched only by the worker that took the job, or the flusher while it holds the job's file.
  bool part_checked = false;
  // What the part file this run began is a part of, when no record beside it says so (a small
  // file: see download.cpp), so that a later attempt of the run resumes it all the same. Touched
  // only by the worker that took the job.
  std::optional<PartRecord> unrecorded_part;
};

// How deep verification looks. The full check (the repair check) also reads every present file
// of the right length, where the manifest gives digests to compare with.
enum class CheckDepth { length, full };

struct Verification {
  std::vector<DownloadJob> jobs;  // in manifest order
  std::uint64_t total = 0;        // sum of transfer sizes, held at the largest value
};

// `skip_keys`: path keys whose entries are passed over (the patch manifest's files, when the
// client manifest is verified). Sends "Проверка файлов… {n}/{n}" when the manifest has entries,
// then Progress `progress_after`, then asks for a repaint. A full check of a hashed manifest
// hashes on `hash_threads` threads and sends "Проверка файлов… {done}/{n}" every `tick` while
// it does.
struct FullCheck {
  std::size_t hash_threads = 4;
  std::chrono::milliseconds tick{600};
};
Verification verify_files(const Manifest& manifest, const std::filesystem::path& client_dir,
                          const std::unordered_set<std::string>& skip_keys, float progress_after,
                          const Sender<UpdateEvent>& events, const RepaintHandle& repaint,
                          CheckDepth depth = CheckDepth::length, const FullCheck& full = {});

// a + b, held at the largest 64-bit value.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace kw
