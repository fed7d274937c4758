// The download of single client files by the update run's download workers: a part file beside
// each destination, resumed with a Range request where possible, gzip or xz decoded, its size
// checked, then renamed onto the destination. Workers report only through the atomic counters
// of DownloadShared; failed attempts go to the error log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "updater/http.hpp"
#include "updater/reserved.hpp"
#include "updater/run_observer.hpp"
#include "updater/servers.hpp"
#include "updater/verify.hpp"

namespace kw {

inline constexpr int max_attempts = 6;

class Flusher;

// What one update run shares with its download workers. The job list and the agent are
// read-only while workers run; everything else changes only through atomic operations.
struct DownloadShared {
  std::filesystem::path client_dir;
  std::vector<DownloadJob> jobs;
  std::shared_ptr<HttpAgent> agent;
  std::filesystem::path error_log_path;
  ReservedPaths reserved;  // the launcher's own files: refused, with an error log line
  // The wait after failed attempt n is n units.
  std::chrono::milliseconds retry_wait_unit{400};
  RunObserver* observer = nullptr;  // told of failed attempts in place of the stderr lines
  // The servers that mirror the jobs' addresses; null: every job from its own addresses.
  std::shared_ptr<ServerPool> servers;
  // Makes complete part files durable in batches, shared by the run's workers; none: each call
  // of run_download_worker or download_job finishes its files at once, one by one.
  Flusher* flusher = nullptr;

  std::atomic<std::size_t> next_job{0};
  std::atomic<std::uint64_t> bytes_done{0};    // transfer bytes credited over the whole run
  std::atomic<std::uint64_t> files_done{0};    // jobs finished successfully
  std::atomic<std::uint64_t> files_failed{0};  // jobs given up
  // Set once a write found the disk full: every job not yet done is given up without a request
  // (another write could only fail the same way), and the run says why.
  std::atomic<bool> disk_full{false};
};

// Takes jobs by atomic index until none is left.
void run_download_worker(DownloadShared& shared);

// Up to max_attempts attempts; counts the job in files_done or files_failed. A path that is not
// acceptable fails at once; one that names a reserved file too, with one error log line.
void download_job(DownloadShared& shared, DownloadJob& job);

// Adds n transfer bytes to the job's credit and to the run's bytes_done, never taking the job's
// credit past its transfer_size.
void credit_progress(DownloadShared& shared, DownloadJob& job, std::uint64_t n);

// Checks the bytes written against the expected size (0: no check) and, for a job with a
// digest, `digest_matches`; either mismatch deletes the part file. Then renames the part file
// over the destination in one step; neither is reached through a link below the client folder.
Result<void> finish_part_file(const std::filesystem::path& client_dir,
                              const std::filesystem::path& destination,
                              const std::filesystem::path& part_file, std::uint64_t expected_size,
                              std::uint64_t written, bool digest_matches = true);

// "размер {length} вместо {size}": the failure of a body or a file whose length is not the one
// the manifest gives.
std::string size_text(std::uint64_t length, std::uint64_t size);

// The failure of a finished file whose digest is not the manifest's.
inline constexpr std::string_view digest_mismatch_text = "контрольная сумма не совпала";

// "{name}.kwpart" beside the destination ("file.kwpart" when the name is not valid text; a
// digest of the name when the part file's name would be too long for the file system).
std::filesystem::path part_file_path(const std::filesystem::path& destination);

}  // namespace kw
