// The finisher of downloaded files: flush, rename, count, in that order (see flusher.cpp).
#include "updater/finisher.hpp"

#include "updater/error_log.hpp"
#include "updater/flusher.hpp"

namespace kw {

namespace fs = std::filesystem;

// The job and attempt are copied out before the move, as the file is gone from here after it.
// took() compares both, so a retry of the same job does not count as handed over until its own
// file is held.
void Finisher::hold(FinishedPart file) {
  took_ = file.job;
  took_attempt_ = file.attempt;
  flusher_.hold(std::move(file));
}

Result<void> publish_part(const fs::path& client_dir, const fs::path& part,
                          const fs::path& destination, bool recorded) {
  // A failed rename returns before the record is touched, so the part file and its record stay
  // together for a later try.
  if (auto renamed = platform::rename_replace_below(client_dir, part, destination); !renamed)
    return renamed;
  if (recorded) (void)platform::remove_file_below(client_dir, part_record_path(part));
  return {};
}

void keep_complete_part(const fs::path& client_dir, const fs::path& part, PartRecord record) {
  // The validator already on disk wins over the one in the caller's copy; without a readable
  // record the copy's own is kept.
  if (auto on_disk = read_part_record(client_dir, part)) record.validator = on_disk->validator;
  record.complete = true;
  (void)write_part_record(client_dir, part, record);
}

void note_failed_attempt(DownloadShared& shared, const DownloadJob& job, const std::string& url,
                         const std::string& text, int attempt, std::string_view server) {
  if (shared.observer)
    shared.observer->attempt_failed({job.path, url, text, attempt});
  else
    platform::write_diagnostic("download " + job.path + ": " + text);
  std::string line = job.path + ": " + text + " (попытка " + std::to_string(attempt) + "/" +
                     std::to_string(max_attempts);
  // The closing bracket is added last, so the server, when there is one, lands inside it:
  // "(попытка 2/N, server)".
  if (!server.empty()) line += ", " + std::string(server);
  append_error_log(shared.error_log_path, line + ")");
}

// The error log gets nothing here: finish_batch has already noted the failed attempt there.
void count_failed_job(DownloadShared& shared, const DownloadJob& job, const std::string& error) {
  if (!shared.observer) platform::write_diagnostic("download " + job.path + ": " + error);
  shared.files_failed.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kw
