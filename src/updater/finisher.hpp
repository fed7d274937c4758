// The last step of a download: a complete, checked part file is flushed to the disk, takes its
// destination's name, and only then is its job counted done. Every attempt form hands its
// finished part file over through Finisher::hold and never flushes, renames or counts it itself.
#pragma once

#include <cstdint>
#include <filesystem>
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
  bool recorded = true;  // whether a record lies beside the part file, to go with it
};

class Flusher;

// A worker's side of finishing: hands each complete part file to the run's flusher.
class Finisher {
 public:
  explicit Finisher(Flusher& flusher) : flusher_(flusher) {}
  Finisher(const Finisher&) = delete;
  Finisher& operator=(const Finisher&) = delete;

  // Takes the file over; its job is counted (done or failed) once it is finished. May wait while
  // the flusher's queue is full.
  void hold(FinishedPart file);

  // Whether the job's file was handed over in the current attempt: the finisher counts it, not
  // the worker.
  bool took(const DownloadJob& job) const { return took_ == &job && took_attempt_ == attempt; }

  // The attempt that the next file held comes from, for its note should finishing it fail.
  int attempt = 1;

 private:
  Flusher& flusher_;
  const DownloadJob* took_ = nullptr;
  int took_attempt_ = 0;
};

// The complete part file takes its destination's name; its record, which only a part file needs,
// goes with it (`recorded` false: it has none).
Result<void> publish_part(const std::filesystem::path& client_dir,
                          const std::filesystem::path& part,
                          const std::filesystem::path& destination, bool recorded = true);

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
