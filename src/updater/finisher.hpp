// The last step of a download: a complete, checked part file is flushed to the disk, takes its
// destination's name, and only then is its job counted done. Every attempt form hands its
// finished part file over through Finisher::hold and never flushes or renames it itself.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/result.hpp"
#include "updater/download.hpp"
#include "updater/part_record.hpp"
#include "updater/verify.hpp"

namespace kw {

// A part file that holds all of its file's bytes, size and digest checked, still open and not
// yet flushed.
struct FinishedPart {
  platform::File file;
  std::filesystem::path part;
  std::filesystem::path destination;
  PartRecord record;  // what the part file's record says, kept should the rename fail
  DownloadJob* job;
  std::string url;  // the address its bytes came from, for the note should finishing fail
  int attempt;
};

// A small file's flush costs about as much as its transfer, and made before the next request
// it adds to every file's turn on a link with a long round trip. So a worker keeps its last
// small file, complete and checked but not yet flushed, while it asks for the next one, and
// flushes and renames it while that request is on its way; the flush still comes before the
// rename. One file at a time; the worker finishes it before anything else could keep it waiting:
// a failed attempt of the next job, a retry's back-off, the worker's end.
class Finisher {
 public:
  explicit Finisher(DownloadShared& shared) : shared_(shared) {}
  Finisher(const Finisher&) = delete;
  Finisher& operator=(const Finisher&) = delete;
  ~Finisher() { finish(); }

  // Takes the file over; its job is counted (done or failed) once it is finished.
  void hold(FinishedPart file);

  bool holds(const DownloadJob& job) const { return held_ && held_->job == &job; }

  void finish();

  // A job whose file could not be finished (its flush or rename failed) and that has attempts
  // left: the worker takes it up again at the next attempt, as after any failed attempt.
  struct Retry {
    DownloadJob* job;
    int failed_attempt;
  };
  std::optional<Retry> take_retry();

  // The attempt that the next file held comes from, for its note should it fail.
  int attempt = 1;

 private:
  DownloadShared& shared_;
  std::optional<FinishedPart> held_;
  std::deque<Retry> retries_;
};

// The complete part file takes its destination's name; its record, which only a part file needs,
// goes with it.
Result<void> publish_part(const std::filesystem::path& client_dir,
                          const std::filesystem::path& part,
                          const std::filesystem::path& destination);

// A complete part file that could not take its destination's name: its record says so, and a
// later run only renames it.
void keep_complete_part(const std::filesystem::path& client_dir, const std::filesystem::path& part,
                        PartRecord record);

// One failed attempt: the diagnostic (or the observer) and the error log line, which names
// `server`, the mirror or base the attempt went to, for a job with mirrors.
void note_failed_attempt(DownloadShared& shared, const DownloadJob& job, const std::string& url,
                         const std::string& text, int attempt, std::string_view server = {});

// The job is given up.
void count_failed_job(DownloadShared& shared, const DownloadJob& job, const std::string& error);

}  // namespace kw
