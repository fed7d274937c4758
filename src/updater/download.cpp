// Download workers. One attempt streams the response body into the part file through a 256 KiB
// copy buffer; any decoder sits between the network and that buffer, and progress is credited
// below the decoder, so it counts transfer bytes. The destination is touched only by the final
// rename, so an interrupted launcher leaves at most a part file behind.
#include "updater/download.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/platform.hpp"
#include "updater/decoders.hpp"
#include "updater/error_log.hpp"
#include "updater/manifest.hpp"

namespace kw {

namespace fs = std::filesystem;

namespace {

__extension__ using uint128 = unsigned __int128;

constexpr std::size_t copy_buffer_size = 256 * 1024;

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int follow = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead < 0x80) {
      follow = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      follow = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      follow = 3;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      return false;
    }
    ++i;
    for (int k = 0; k < follow; ++k, ++i) {
      if (i >= text.size()) return false;
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < lower || c > upper) return false;
      lower = 0x80;
      upper = 0xBF;
    }
  }
  return true;
}

void report(std::string_view path, std::string_view error) {
  std::fprintf(stderr, "download %.*s: %.*s\n", static_cast<int>(path.size()), path.data(),
               static_cast<int>(error.size()), error.data());
}

std::string lowercase_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Whether a 206 answer's Content-Range ("bytes L-…") starts where the part file ends.
bool range_starts_at(const HttpResponseHead& head, std::uint64_t offset) {
  const auto range = head.header("content-range");
  if (!range) return false;
  const std::string expected = "bytes " + std::to_string(offset) + "-";
  return range->starts_with(expected);
}

// The copy buffer in front of the part file: decoded bytes collect here and go to the file in
// writes of the buffer's size.
class PartWriter final : public DecodeOutput {
 public:
  explicit PartWriter(platform::File file)
      : file_(std::move(file)), buffer_(std::make_unique<char[]>(copy_buffer_size)) {}

  std::span<char> space() override { return {buffer_.get() + fill_, copy_buffer_size - fill_}; }

  Result<void> commit(std::size_t size) override {
    fill_ += size;
    written_ += size;
    return fill_ == copy_buffer_size ? flush() : Result<void>{};
  }

  // Bytes that need no decoding. A chunk that fills the buffer on its own skips the copy.
  Result<void> put(const char* data, std::size_t size) {
    while (size > 0) {
      if (fill_ == 0 && size >= copy_buffer_size) {
        if (auto wrote = file_.write_all(data, copy_buffer_size); !wrote) return wrote;
        written_ += copy_buffer_size;
        data += copy_buffer_size;
        size -= copy_buffer_size;
        continue;
      }
      const std::size_t take = std::min(size, copy_buffer_size - fill_);
      std::memcpy(buffer_.get() + fill_, data, take);
      data += take;
      size -= take;
      if (auto committed = commit(take); !committed) return committed;
    }
    return {};
  }

  Result<void> close() {
    if (auto flushed = flush(); !flushed) return flushed;
    return file_.close();
  }

  std::uint64_t written() const { return written_; }

 private:
  Result<void> flush() {
    if (fill_ == 0) return {};
    const std::size_t size = fill_;
    fill_ = 0;
    return file_.write_all(buffer_.get(), size);
  }

  platform::File file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t fill_ = 0;
  std::uint64_t written_ = 0;
};

enum class Mode { resume, fresh, xz };

// Receives one response into the part file. The part file is opened only once the answer is
// known to be the wanted one, so a refused resume leaves it as it was for the fresh request.
class PartFileReceiver final : public HttpBodyHandler {
 public:
  PartFileReceiver(Mode mode, const fs::path& part, std::uint64_t resume_from, DownloadShared& shared,
                   DownloadJob& job)
      : mode_(mode), part_(part), resume_from_(resume_from), shared_(shared), job_(job) {}

  bool on_response(const HttpResponseHead& head) override {
    const long wanted = mode_ == Mode::resume ? 206 : 200;
    if (head.status != wanted) {
      if (mode_ == Mode::resume)
        refused_ = true;
      else
        error_ = "HTTP " + std::to_string(head.status);
      return false;
    }
    auto mode = platform::File::Mode::truncate;
    switch (mode_) {
      case Mode::resume:
        if (!range_starts_at(head, resume_from_)) {
          refused_ = true;
          return false;
        }
        // The bytes already on disk count as transferred now, in transfer units.
        if (job_.size != 0) {
          const auto credit = static_cast<std::uint64_t>(static_cast<uint128>(resume_from_) *
                                                         job_.transfer_size / job_.size);
          if (credit != 0) credit_progress(shared_, job_, credit);
        }
        mode = platform::File::Mode::append;
        break;
      case Mode::fresh:
        if (auto encoding = head.header("content-encoding");
            encoding && lowercase_ascii(*encoding).find("gzip") != std::string::npos)
          gzip_.emplace();
        break;
      case Mode::xz:
        xz_.emplace();
        break;
    }
    auto file = platform::File::open(part_, mode);
    if (!file) {
      error_ = file.error();
      return false;
    }
    writer_.emplace(std::move(*file));
    return true;
  }

  bool on_body(const char* data, std::size_t size) override {
    Result<void> taken = gzip_ ? gzip_->feed(data, size, *writer_)
                         : xz_ ? xz_->feed(data, size, *writer_)
                               : writer_->put(data, size);
    if (!taken) error_ = taken.error();
    return taken.ok();
  }

  // The body has ended: the decoder must be complete, then the file is closed. Gives the
  // number of bytes written by this response.
  Result<std::uint64_t> finish() {
    Result<void> ended = gzip_ ? gzip_->finish() : xz_ ? xz_->finish(*writer_) : Result<void>{};
    if (!ended) {
      keep_received();
      return Failure{ended.error()};
    }
    const std::uint64_t written = writer_->written();
    auto closed = writer_->close();
    writer_.reset();
    if (!closed) return Failure{closed.error()};
    return written;
  }

  // After a failure, the decoded bytes that did arrive stay in the part file for a resume.
  void keep_received() {
    if (writer_) (void)writer_->close();
    writer_.reset();
  }

  bool refused() const { return refused_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  Mode mode_;
  const fs::path& part_;
  std::uint64_t resume_from_;
  DownloadShared& shared_;
  DownloadJob& job_;
  std::optional<GzipDecoder> gzip_;
  std::optional<XzDecoder> xz_;
  std::optional<PartWriter> writer_;
  std::optional<std::string> error_;
  bool refused_ = false;  // a resume answered without the wanted range
};

// Sits directly on the network body, below any decoder, and credits every chunk as it arrives.
class CountingReader final : public HttpBodyHandler {
 public:
  CountingReader(HttpBodyHandler& inner, DownloadShared& shared, DownloadJob& job)
      : inner_(inner), shared_(shared), job_(job) {}
  bool on_response(const HttpResponseHead& head) override { return inner_.on_response(head); }
  bool on_body(const char* data, std::size_t size) override {
    credit_progress(shared_, job_, size);
    return inner_.on_body(data, size);
  }

 private:
  HttpBodyHandler& inner_;
  DownloadShared& shared_;
  DownloadJob& job_;
};

struct TransferOutcome {
  Result<void> result;
  bool start_fresh = false;  // a resume that cannot go on: the part file is to be rewritten
};

TransferOutcome transfer(DownloadShared& shared, DownloadJob& job, Mode mode, const fs::path& destination,
                         const fs::path& part, std::uint64_t resume_from) {
  std::vector<HttpHeader> headers;
  switch (mode) {
    case Mode::resume: headers.push_back({"Range", "bytes=" + std::to_string(resume_from) + "-"}); break;
    case Mode::fresh: headers.push_back({"Accept-Encoding", "gzip"}); break;
    case Mode::xz: headers.push_back({"Accept-Encoding", "identity"}); break;
  }
  PartFileReceiver receiver(mode, part, resume_from, shared, job);
  CountingReader counter(receiver, shared, job);
  const std::string& url = mode == Mode::xz ? *job.xz_url : job.url;
  const HttpStreamResult streamed = http_get_stream(*shared.agent, url, headers, counter);

  if (receiver.refused()) return {{}, true};
  if (receiver.error()) {
    receiver.keep_received();
    return {Failure{*receiver.error()}};
  }
  if (streamed.error) {
    receiver.keep_received();
    // A part file that the server no longer accepts a range for would fail every run again.
    if (mode == Mode::resume && streamed.error->kind == HttpError::Kind::status &&
        streamed.error->status == 416) {
      (void)platform::remove_file(part);
      return {{}, true};
    }
    return {Failure{http_error_text(*streamed.error)}};
  }
  auto written = receiver.finish();
  if (!written) return {Failure{written.error()}};
  return {finish_part_file(destination, part, job.size, resume_from + *written)};
}

Result<void> attempt(DownloadShared& shared, DownloadJob& job, const fs::path& destination) {
  if (auto made = platform::create_directories(destination.parent_path()); !made) return made;
  const fs::path part = part_file_path(destination);
  // An xz copy cannot be resumed: its part file holds decoded bytes.
  if (job.xz_url) return transfer(shared, job, Mode::xz, destination, part, 0).result;

  std::uint64_t resume_from = 0;
  if (auto info = platform::file_info(part)) {
    // Never smaller than an unknown size (0): such a file is always downloaded whole.
    if (info->length >= job.size)
      (void)platform::remove_file(part);
    else
      resume_from = info->length;
  }
  if (resume_from > 0) {
    TransferOutcome resumed = transfer(shared, job, Mode::resume, destination, part, resume_from);
    if (!resumed.start_fresh) return resumed.result;
  }
  return transfer(shared, job, Mode::fresh, destination, part, 0).result;
}

}  // namespace

fs::path part_file_path(const fs::path& destination) {
  const fs::path file_name = destination.filename();
  std::string name = platform::path_to_utf8(file_name);
  // A POSIX name may hold any bytes; a Windows name that is not valid UTF-16 comes back with
  // replacement characters, so it does not survive the way back.
  if (name.empty() || !valid_utf8(name) || platform::path_from_utf8(name) != file_name) name = "file";
  return destination.parent_path() / platform::path_from_utf8(name + ".kwpart");
}

void credit_progress(DownloadShared& shared, DownloadJob& job, std::uint64_t n) {
  std::uint64_t current = job.credited.load(std::memory_order_relaxed);
  for (;;) {
    if (current >= job.transfer_size) return;
    const std::uint64_t target = std::min(saturating_add(current, n), job.transfer_size);
    if (target == current) return;
    if (job.credited.compare_exchange_weak(current, target, std::memory_order_relaxed)) {
      shared.bytes_done.fetch_add(target - current, std::memory_order_relaxed);
      return;
    }
  }
}

Result<void> finish_part_file(const fs::path& destination, const fs::path& part_file,
                              std::uint64_t expected_size, std::uint64_t written) {
  if (expected_size != 0 && written != expected_size) {
    (void)platform::remove_file(part_file);
    return Failure{"размер " + std::to_string(written) + " вместо " + std::to_string(expected_size)};
  }
  // Deleted first: a read-only destination would make the replacing rename fail on Windows.
  if (platform::file_info(destination)) {
    if (auto removed = platform::remove_file(destination); !removed) return removed;
  }
  return platform::rename_replace(part_file, destination);
}

void download_job(DownloadShared& shared, DownloadJob& job) {
  const auto destination = resolve_client_path(shared.client_dir, job.path);
  if (!destination) {
    if (shared.observer)
      shared.observer->attempt_failed({job.path, "", "неверный путь", 0});
    else
      report(job.path, "неверный путь");
    shared.files_failed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::string error;
  for (int n = 1; n <= max_attempts; ++n) {
    Result<void> done = attempt(shared, job, *destination);
    if (done) {
      shared.files_done.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    error = done.error();
    if (shared.observer)
      shared.observer->attempt_failed({job.path, job.xz_url ? *job.xz_url : job.url, error, n});
    else
      report(job.path, error);
    append_error_log(shared.error_log_path, job.path + ": " + error + " (попытка " + std::to_string(n) +
                                                "/" + std::to_string(max_attempts) + ")");
    // A 4xx answer will not change by asking again.
    if (error.starts_with("HTTP 4")) break;
    std::this_thread::sleep_for(n * shared.retry_wait_unit);
  }
  if (!shared.observer) report(job.path, error);
  shared.files_failed.fetch_add(1, std::memory_order_relaxed);
}

void run_download_worker(DownloadShared& shared) {
  for (;;) {
    const std::size_t index = shared.next_job.fetch_add(1, std::memory_order_relaxed);
    if (index >= shared.jobs.size()) return;
    download_job(shared, shared.jobs[index]);
  }
}

}  // namespace kw
