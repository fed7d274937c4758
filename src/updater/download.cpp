// Download workers. One attempt streams the response body into the part file through a 64 KiB
// copy buffer; any decoder sits between the network and that buffer, and progress is credited
// below the decoder, so it counts transfer bytes. The destination is touched only by the final
// rename, so an interrupted launcher leaves at most a part file behind.
//
// Index of this file:
// [SECTION] Failures and retries
// [SECTION] What an answer says
// [SECTION] The part file
// [SECTION] One response
// [SECTION] Counting what arrives
// [SECTION] One attempt
// [SECTION] Jobs and workers
#include "updater/download.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "platform/fnv1a.hpp"
#include "platform/platform.hpp"
#include "updater/complete_part.hpp"
#include "updater/decoders.hpp"
#include "updater/delta_attempt.hpp"
#include "updater/error_log.hpp"
#include "updater/file_hash.hpp"
#include "updater/finisher.hpp"
#include "updater/flusher.hpp"
#include "updater/manifest.hpp"
#include "updater/part_record.hpp"
#include "updater/text.hpp"
#include "updater/write_behind.hpp"

namespace kw {

namespace fs = std::filesystem;

namespace {

__extension__ using uint128 = unsigned __int128;

// Small enough that the buffer and libcurl's receive buffer stay in the core's own cache, so the
// write copies into the page cache from there rather than from memory. With 256 KiB a worker
// spent half again as much CPU per byte on loopback; four times the write calls cost far less.
constexpr std::size_t copy_buffer_size = 64 * 1024;

constexpr std::size_t max_file_name_units = 255;

// A part file up to this size gets no record: a record only lets a cut-off transfer resume, and
// fetching such a file again costs at most its own bytes, on a slow 2 Mbit/s link about a second,
// where a record written and deleted beside each of thousands of small files doubles the files
// the run makes. A part file without a record is never resumed and never takes its name unfetched.
constexpr std::uint64_t max_unrecorded_size = 256 * 1024;

// [SECTION] Failures and retries

void report(std::string_view path, std::string_view error) {
  platform::write_diagnostic("download " + std::string(path) + ": " + std::string(error));
}

// Why an attempt failed. Only a refusal by the server is final; everything else may be gone on
// the next try: a file held open for a moment (a virus scan on Windows), a body broken on its
// way, a server that redirected in circles while it was being reconfigured.
enum class FailureKind {
  transport,   // the request or the connection broke
  redirect,    // too many redirects, or one the agent refuses: a network failure like any other
  status,      // the server's status: final for a 4xx answer other than 408 and 429
  local_file,  // folders, the part file or the destination
  bad_data,    // the body contradicts the manifest's size or does not decode
  digest,      // the right length, other bytes than the manifest's (changed on the way)
};

struct AttemptFailure {
  FailureKind kind = FailureKind::transport;
  std::string text;  // as the error log and the diagnostics show it
  long status = 0;   // for FailureKind::status
};

// None: the attempt succeeded.
using AttemptResult = std::optional<AttemptFailure>;

bool worth_retrying(const AttemptFailure& failure) {
  switch (failure.kind) {
    case FailureKind::status:
      // A 4xx answer will not change by asking again, except a time-out or a request to slow down.
      return failure.status < 400 || failure.status >= 500 || failure.status == 408 ||
             failure.status == 429;
    case FailureKind::transport:
    case FailureKind::redirect:
    case FailureKind::local_file:
    case FailureKind::bad_data:
    case FailureKind::digest:
      break;
  }
  return true;
}

// Whether a failure of the xz copy is the copy's own (its bytes, its address), so that the plain
// file is fetched in its place rather than the copy asked for again.
bool copy_unusable(const AttemptFailure& failure) {
  switch (failure.kind) {
    case FailureKind::bad_data:
    case FailureKind::redirect:
      return true;
    case FailureKind::status:
      return !worth_retrying(failure);
    case FailureKind::transport:
    case FailureKind::local_file:
    case FailureKind::digest:
      break;
  }
  return false;
}

// What a failed attempt says about the server that answered it (see JobServers::fail_over).
ServerFault server_fault(const AttemptFailure& failure) {
  switch (failure.kind) {
    case FailureKind::transport:
    case FailureKind::redirect:
      return ServerFault::unavailable;
    case FailureKind::status:
      return worth_retrying(failure) ? ServerFault::unavailable : ServerFault::missing;
    case FailureKind::bad_data:
    case FailureKind::digest:
      return ServerFault::lied;
    case FailureKind::local_file:
      break;
  }
  return ServerFault::none;
}

AttemptFailure local_failure(const std::string& text) { return {FailureKind::local_file, text}; }
AttemptFailure bad_data(std::string text) { return {FailureKind::bad_data, std::move(text)}; }

AttemptFailure request_failure(const HttpError& error) {
  switch (error.kind) {
    case HttpError::Kind::status:
      return {FailureKind::status, http_error_text(error), error.status};
    case HttpError::Kind::redirect:
      return {FailureKind::redirect, http_error_text(error)};
    case HttpError::Kind::transport:
    case HttpError::Kind::body:
      break;
  }
  return {FailureKind::transport, http_error_text(error)};
}

// [SECTION] What an answer says

// How many bytes a compressed body may carry beyond the file it holds: its format's framing and
// what its encoders add to data they cannot shrink. A longer body holds something else, or bytes
// after its end that we would never use.
//
// gzip (RFC 1952, 1951): data that does not shrink goes into stored blocks behind 5 bytes each,
// and an encoder picks another block type only when it is smaller; zlib ends a block at the latest
// every 127 symbols (at its smallest memory level). The member's header takes 10 bytes, an extra
// field up to 2 + 65535, a name and a comment up to 65536 each (the longest the decoder takes),
// its CRC 2; the trailer 8.
std::uint64_t gzip_overhead(std::uint64_t file_size) {
  constexpr std::uint64_t framing = 10 + (2 + 65535) + 2 * 65536 + 2 + 8;
  return 5 * (file_size / 127 + 1) + framing;
}

// xz (the .xz format, LZMA2): data that does not shrink goes into uncompressed chunks of 64 KiB
// behind 3 bytes; a compressed chunk, behind 6, is used only when its payload is smaller, and every
// chunk but a block's last holds at least 64 KiB. A block adds a header of up to 1024 bytes, 3 of
// padding, a check of up to 64 and an index record of up to 18; the xz tool makes blocks of 1 MiB
// or more, and one per 64 KiB is allowed here. The stream's header and footer take 12 bytes each,
// the index's fixed part 17, the end of the chunks 1.
std::uint64_t xz_overhead(std::uint64_t file_size) {
  constexpr std::uint64_t per_chunk = 6 + 1024 + 3 + 64 + 18;
  return (file_size / 65536 + 1) * per_chunk + 12 + 12 + 17 + 1;
}

// The length the head announces, when it announces one curl goes by (not for a chunked body).
std::optional<std::uint64_t> announced_length(const HttpResponseHead& head) {
  if (head.header("transfer-encoding")) return std::nullopt;
  const auto length = head.header("content-length");
  return length ? parse_decimal(*length) : std::nullopt;
}

// Whether the head names an encoding of the body (identity is none).
std::optional<std::string> body_encoding(const HttpResponseHead& head) {
  auto encoding = head.header("content-encoding");
  if (!encoding) return std::nullopt;
  std::string lower = to_lower_ascii(*encoding);
  if (lower.empty() || lower == "identity") return std::nullopt;
  return lower;
}

// Whether a 206 answer carries exactly the rest of the file after `offset`: "bytes L-E/T" with
// L the offset, E the file's last byte and T its size, and a Content-Length to match.
bool carries_rest_of_file(const HttpResponseHead& head, std::uint64_t offset,
                          std::uint64_t file_size) {
  const auto range = head.header("content-range");
  if (!range || !range->starts_with("bytes ")) return false;
  const std::string_view byte_range = std::string_view(*range).substr(6);
  const auto dash = byte_range.find('-');
  const auto slash = byte_range.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return false;
  const auto first = parse_decimal(byte_range.substr(0, dash));
  const auto last = parse_decimal(byte_range.substr(dash + 1, slash - dash - 1));
  const auto total = parse_decimal(byte_range.substr(slash + 1));
  if (first != offset || last != file_size - 1 || total != file_size) return false;
  const auto length = announced_length(head);
  return !length || *length == file_size - offset;
}

std::optional<std::string> strong_etag(const HttpResponseHead& head) {
  auto etag = head.header("etag");
  if (etag && !etag->empty() && !etag->starts_with("W/")) return etag;
  return std::nullopt;  // a weak ETag may not be used in If-Range
}

std::optional<std::string> last_modified(const HttpResponseHead& head) {
  auto modified = head.header("last-modified");
  if (modified && !modified->empty()) return modified;
  return std::nullopt;
}

// What identifies the version a fresh answer carries, for the If-Range of a later resume: a
// strong ETag, else the Last-Modified date. The resume asks for the plain bytes, so when the
// answer was content-encoded its ETag names the encoded form only (Apache and lighttpd add
// "-gzip" to it, nginx makes it weak) and the plain form's ETag is one we never saw; the date,
// which both forms share, is used then where the server gave one.
std::optional<std::string> validator_of(const HttpResponseHead& head, bool encoded) {
  if (encoded) {
    if (auto modified = last_modified(head)) return modified;
  }
  if (auto etag = strong_etag(head)) return etag;
  return last_modified(head);
}

// Whether a partial answer names another version than the part file's record. An ETag (always
// quoted) is compared with the answer's ETag, a date with its date; an answer that gives no
// validator of that kind names no other version.
bool names_other_version(const HttpResponseHead& head, const PartRecord& record) {
  if (record.validator.empty()) return false;
  const std::optional<std::string> answered =
      record.validator.starts_with('"') ? strong_etag(head) : last_modified(head);
  return answered && *answered != record.validator;
}

// [SECTION] The part file

// The copy buffer in front of the part file: decoded bytes collect here and go to the file in
// writes of the buffer's size. Bytes that would take the file past its expected size are never
// written, whichever decoder produced them. With a hash, every byte is hashed on its way to the
// file.
class PartWriter final : public DecodeOutput {
 public:
  // `already`: bytes the part file holds before this response; `limit`: the finished file's size
  // (0: none); `hash`: holds the bytes already in the part file.
  PartWriter(platform::File file, std::uint64_t already, std::uint64_t limit,
             std::optional<platform::Sha256> hash)
      : file_(std::move(file)),
        buffer_(std::make_unique<char[]>(copy_buffer_size)),
        already_(already),
        limit_(limit),
        hash_(std::move(hash)),
        write_behind_(already) {}

  std::span<char> space() override { return {buffer_.get() + fill_, copy_buffer_size - fill_}; }

  Result<void> commit(std::size_t size) override {
    if (auto allowed = admit(size); !allowed) return allowed;
    fill_ += size;
    written_ += size;
    return fill_ == copy_buffer_size ? flush() : Result<void>{};
  }

  // Bytes that need no decoding. A chunk that fills the buffer on its own skips the copy.
  Result<void> put(const char* data, std::size_t size) {
    while (size > 0) {
      if (fill_ == 0 && size >= copy_buffer_size) {
        if (auto allowed = admit(copy_buffer_size); !allowed) return allowed;
        if (auto wrote = write(data, copy_buffer_size); !wrote) return wrote;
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

  // The last bytes written, the file still open and not yet flushed: the finisher flushes it
  // before its rename (see finisher.hpp).
  Result<platform::File> close_unflushed() {
    if (auto flushed = flush(); !flushed) return Failure{flushed.error()};
    return std::move(file_);
  }

  // After a failure: what arrived stays for a resume, unflushed (nothing publishes it yet).
  void abandon() {
    (void)flush();
    (void)file_.close();
  }

  std::uint64_t written() const { return written_; }
  // Set once the writer itself failed: a write of the file, or too many bytes.
  std::optional<FailureKind> failure() const { return failure_; }
  // The digest of the whole file, once close_unflushed() has written the last bytes; none
  // without a hash.
  std::optional<platform::Sha256Digest> digest() {
    return hash_ ? std::optional(hash_->finish()) : std::nullopt;
  }

 private:
  Result<void> admit(std::size_t size) {
    if (limit_ == 0 || size <= limit_ - already_ - written_) return {};
    failure_ = FailureKind::bad_data;
    return Failure{"размер больше " + std::to_string(limit_)};
  }
  Result<void> write(const char* data, std::size_t size) {
    if (hash_) hash_->update(data, size);
    auto wrote = file_.write_all(data, size);
    if (!wrote) {
      failure_ = FailureKind::local_file;
      return wrote;
    }
    write_behind_.wrote(file_, size);
    return wrote;
  }
  Result<void> flush() {
    if (fill_ == 0) return {};
    const std::size_t size = fill_;
    fill_ = 0;
    return write(buffer_.get(), size);
  }

  platform::File file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t fill_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t already_;
  std::uint64_t limit_;
  std::optional<platform::Sha256> hash_;
  std::optional<FailureKind> failure_;
  WriteBehind write_behind_;
};

// [SECTION] One response

// `unencoded`: the plain file once more, asking for no encoding, its bytes kept as they come.
enum class Mode { resume, fresh, unencoded, xz };

// Receives one response into the part file. The part file is opened only once the answer is
// known to be the wanted one, so a refused resume leaves it as it was for the fresh request.
// Every answer is held to what the manifest says of the file: its size.
class PartFileReceiver final : public HttpBodyHandler {
 public:
  // `resumed_hash`: for a resume of a job with a digest, the hash of the part file's bytes.
  PartFileReceiver(Mode mode, const fs::path& part, std::uint64_t resume_from,
                   const PartRecord& record, DownloadShared& shared, DownloadJob& job,
                   std::optional<platform::Sha256> resumed_hash)
      : mode_(mode),
        part_(part),
        resume_from_(resume_from),
        record_(record),
        answered_(record),
        shared_(shared),
        job_(job),
        resumed_hash_(std::move(resumed_hash)) {}

  bool on_response(const HttpResponseHead& head) override {
    const long wanted = mode_ == Mode::resume ? 206 : 200;
    if (head.status != wanted) {
      if (mode_ == Mode::resume) {
        refused_ = true;
        return false;
      }
      return fail({FailureKind::status, "HTTP " + std::to_string(head.status), head.status});
    }
    const std::uint64_t size = job_.size;
    const auto encoding = body_encoding(head);
    const auto length = announced_length(head);
    auto mode = platform::File::Mode::fresh;
    std::optional<platform::Sha256> hash;
    if (job_.sha256) hash.emplace();
    switch (mode_) {
      case Mode::resume:
        // The part file holds decoded bytes: only the plain rest of this very file goes after them.
        // Another version answering after all (a server that ignores If-Range) starts over too.
        if (encoding || !carries_rest_of_file(head, resume_from_, size) ||
            names_other_version(head, record_)) {
          refused_ = true;
          return false;
        }
        // The bytes already on disk count as transferred now, in transfer units.
        if (size != 0) {
          const auto credit = static_cast<std::uint64_t>(static_cast<uint128>(resume_from_) *
                                                         job_.transfer_size / size);
          if (credit != 0) credit_progress(shared_, job_, credit);
        }
        mode = platform::File::Mode::append;
        recorded_ = !job_.unrecorded_part;
        if (hash) hash = std::move(resumed_hash_);
        break;
      case Mode::fresh:
        if (encoding && encoding->find("gzip") != std::string::npos) {
          // Decoded, even when its length is the file's size: a stored .gz file that the server
          // labels as gzip-encoded shows only in that it does not decode to the file.
          gzip_.emplace();
          if (size != 0) raw_limit_ = saturating_add(size, gzip_overhead(size));
          raw_may_be_file_ = size != 0 && length == size;
          break;
        }
        [[fallthrough]];
      case Mode::unencoded:
        // An error page sent with status 200 in place of a missing file shows in its length. The
        // transfer size only measures progress: the plain bytes are the file.
        if ((!encoding || mode_ == Mode::unencoded) && length && size != 0 && *length != size)
          return fail(bad_data(size_text(*length, size)));
        break;
      case Mode::xz:
        if (size != 0) raw_limit_ = saturating_add(size, xz_overhead(size));
        xz_.emplace();
        break;
    }
    // A new part file: its old record goes first, and the new one is written only once the
    // part file is empty, so at no moment does a record vouch for bytes of another version. The
    // part file is made anew (File::Mode::fresh), so that it is a file of its own whatever was
    // planted under its name (a hard link, a FIFO).
    if (mode_ != Mode::resume)
      (void)platform::remove_file_below(shared_.client_dir, part_record_path(part_));
    auto file = platform::File::open_below(shared_.client_dir, part_, mode);
    if (!file) {
      // A part file that cannot be appended to (one the platform refuses, such as a hard link)
      // is started over.
      if (mode_ == Mode::resume) {
        refused_ = true;
        return false;
      }
      return fail(local_failure(file.error()));
    }
    if (mode_ != Mode::resume) {
      answered_.validator = validator_of(head, encoding.has_value()).value_or("");
      recorded_ = size == 0 || size > max_unrecorded_size;
      job_.unrecorded_part.reset();
      if (recorded_)
        (void)write_part_record(shared_.client_dir, part_, answered_);  // or not resumed: no harm
      else
        job_.unrecorded_part = answered_;
    }
    writer_.emplace(std::move(*file), mode_ == Mode::resume ? resume_from_ : 0, size,
                    std::move(hash));
    return true;
  }

  bool on_body(const char* data, std::size_t size) override {
    if (raw_limit_ != 0 && size > raw_limit_ - raw_received_)
      return fail(bad_data("ответ длиннее " + std::to_string(raw_limit_) + " байт"));
    raw_received_ += size;
    Result<void> taken = gzip_ ? gzip_->feed(data, size, *writer_)
                         : xz_ ? xz_->feed(data, size, *writer_)
                               : writer_->put(data, size);
    if (taken) return true;
    // A failure the writer did not report is the decoder's: the data is bad.
    return fail({writer_->failure().value_or(FailureKind::bad_data), taken.error()});
  }

  struct Received {
    std::uint64_t written = 0;  // by this response
    bool digest_matches = true;
    platform::File unflushed;  // open, for the finisher
    PartRecord record;         // what the part file is a part of
    bool recorded = true;      // whether its record is on the disk
  };
  // The body has ended: the decoder must be complete, then the last bytes are written; the file
  // stays open and unflushed.
  std::variant<Received, AttemptFailure> finish() {
    Result<void> ended = gzip_ ? gzip_->finish() : xz_ ? xz_->finish(*writer_) : Result<void>{};
    if (!ended) {
      AttemptFailure failure{writer_->failure().value_or(FailureKind::bad_data), ended.error()};
      keep_received();
      return failure;
    }
    const std::uint64_t written = writer_->written();
    Result<platform::File> open = writer_->close_unflushed();
    const std::optional<platform::Sha256Digest> digest = writer_->digest();
    writer_.reset();
    if (!open) return local_failure(open.error());
    return Received{written, !job_.sha256 || digest == job_.sha256, std::move(*open), answered_,
                    recorded_};
  }

  // After a failure, the decoded bytes that did arrive stay in the part file for a resume.
  void keep_received() {
    if (writer_) writer_->abandon();
    writer_.reset();
  }

  bool refused() const { return refused_; }
  const std::optional<AttemptFailure>& failure() const { return failure_; }
  // A gzip-labelled body that did not decode to the file, though its own length is the file's
  // size: it may be the file itself, a stored .gz that the server labels by its name.
  bool raw_may_be_file() const {
    return gzip_ && job_.size != 0 && (raw_may_be_file_ || raw_received_ == job_.size);
  }

 private:
  bool fail(AttemptFailure failure) {
    failure_ = std::move(failure);
    return false;
  }

  Mode mode_;
  const fs::path& part_;
  std::uint64_t resume_from_;
  const PartRecord& record_;
  PartRecord answered_;   // the record with the answer's validator
  bool recorded_ = true;  // a record lies beside the part file
  DownloadShared& shared_;
  DownloadJob& job_;
  std::optional<platform::Sha256> resumed_hash_;
  std::optional<GzipDecoder> gzip_;
  std::optional<XzDecoder> xz_;
  std::optional<PartWriter> writer_;
  std::uint64_t raw_limit_ = 0;  // transfer bytes this response may carry (0: no limit)
  std::uint64_t raw_received_ = 0;
  std::optional<AttemptFailure> failure_;
  bool refused_ = false;          // a resume answered without the wanted range
  bool raw_may_be_file_ = false;  // a gzip-labelled body announced at the file's size
};

// [SECTION] Counting what arrives

// Sits directly on the network body, below any decoder, and credits every chunk as it arrives.
class CountingReader final : public HttpBodyHandler {
 public:
  CountingReader(HttpBodyHandler& inner, DownloadShared& shared, DownloadJob& job,
                 AttemptPace* pace)
      : inner_(inner), shared_(shared), job_(job), pace_(pace) {}
  bool on_response(const HttpResponseHead& head) override { return inner_.on_response(head); }
  bool on_body(const char* data, std::size_t size) override {
    credit_progress(shared_, job_, size);
    if (!inner_.on_body(data, size)) return false;
    moved_ = pace_ && !pace_->on_bytes(size);
    return !moved_;
  }
  // The pace ended the transfer: the job is better off on another server.
  bool moved() const { return moved_; }

 private:
  HttpBodyHandler& inner_;
  DownloadShared& shared_;
  DownloadJob& job_;
  AttemptPace* pace_;
  bool moved_ = false;
};

// [SECTION] One attempt

struct TransferOutcome {
  AttemptResult failure;
  bool start_fresh = false;      // a resume that cannot go on: the part file is to be rewritten
  bool fetch_unencoded = false;  // a gzip-labelled body that may be the file itself (see Mode)
};

// The record a part file of this form of the job must carry: the server's validator is filled in
// from the answer (fresh) or taken from the record on disk (resume).
PartRecord expected_record(const DownloadJob& job, bool xz) {
  PartRecord record;
  record.url = xz ? *job.xz_url : job.url;
  record.size = job.size;
  record.xz = xz;
  return record;
}

TransferOutcome transfer(DownloadShared& shared, Finisher& finisher, DownloadJob& job,
                         const AttemptAddresses& addresses, Mode mode, const fs::path& destination,
                         const fs::path& part, std::uint64_t resume_from,
                         const PartRecord& record) {
  std::vector<HttpHeader> headers;
  switch (mode) {
    case Mode::resume:
      headers.push_back({"Range", "bytes=" + std::to_string(resume_from) + "-"});
      // A changed file is answered whole (200), never as the rest of the new version. A server
      // that named no version gets none: the address and size are then all there is to match.
      if (!record.validator.empty()) headers.push_back({"If-Range", record.validator});
      break;
    case Mode::fresh:
      headers.push_back({"Accept-Encoding", "gzip"});
      break;
    case Mode::unencoded:
    case Mode::xz:
      headers.push_back({"Accept-Encoding", "identity"});
      break;
  }
  // The bytes a resume continues are hashed before the request: a part file of gigabytes on a
  // slow disk would otherwise hold the answer's connection idle, long enough for the read
  // time-out or the low-speed limit to end the attempt, and every attempt after it.
  std::optional<platform::Sha256> resumed_hash;
  if (mode == Mode::resume && job.sha256) {
    auto hashed = hash_of_part_file(shared.client_dir, part, resume_from);
    if (!hashed) return {local_failure(hashed.error())};
    resumed_hash = std::move(*hashed);
  }
  PartFileReceiver receiver(mode, part, resume_from, record, shared, job, std::move(resumed_hash));
  CountingReader counter(receiver, shared, job, addresses.pace);
  const std::string& url = mode == Mode::xz ? *addresses.xz_url : addresses.url;
  const HttpStreamResult streamed = http_get_stream(*shared.agent, url, headers, counter);

  if (counter.moved()) {
    receiver.keep_received();  // the next server resumes from it
    return {AttemptFailure{FailureKind::transport, std::string(slower_server_text)}};
  }

  if (receiver.refused()) return {{}, true};
  // Bad data that is not the file once decoded: its raw bytes may be, asked for unencoded.
  const TransferOutcome unencoded{{}, false, true};
  if (const auto& failure = receiver.failure()) {
    receiver.keep_received();
    // What a body that contradicts the manifest left in the part file is not worth resuming.
    if (failure->kind == FailureKind::bad_data) {
      discard_part_file(shared.client_dir, part);
      if (receiver.raw_may_be_file()) return unencoded;
    }
    return {failure};
  }
  if (streamed.error) {
    receiver.keep_received();
    // A part file that the server no longer accepts a range for would fail every run again.
    if (mode == Mode::resume && streamed.error->kind == HttpError::Kind::status &&
        streamed.error->status == 416) {
      discard_part_file(shared.client_dir, part);
      return {{}, true};
    }
    return {request_failure(*streamed.error)};
  }
  auto written = receiver.finish();
  if (auto* failure = std::get_if<AttemptFailure>(&written)) {
    if (failure->kind == FailureKind::bad_data) {
      discard_part_file(shared.client_dir, part);
      if (receiver.raw_may_be_file()) return unencoded;
    }
    return {std::move(*failure)};
  }
  auto& received = std::get<PartFileReceiver::Received>(written);
  const std::uint64_t total = resume_from + received.written;
  if ((job.size == 0 || total == job.size) && received.digest_matches) {
    finisher.hold({std::move(received.unflushed), part, destination, std::move(received.record),
                   &job, url, finisher.attempt, received.recorded});
    return {};
  }
  (void)received.unflushed.close();  // bytes that are not the file: deleted below, unflushed
  // finish_part_file deletes a part file of the wrong size or the wrong bytes.
  const Result<void> refused = finish_part_file(shared.client_dir, destination, part, job.size,
                                                total, received.digest_matches);
  if (job.size != 0 && total != job.size) {
    if (receiver.raw_may_be_file()) return unencoded;
    return {bad_data(refused.error())};
  }
  return {AttemptFailure{FailureKind::digest, refused.error()}};
}

// The plain file: resumed from the part file where it can be, else fetched whole. `info`: the
// part file's metadata, as just read.
AttemptResult plain_attempt(DownloadShared& shared, Finisher& finisher, DownloadJob& job,
                            const AttemptAddresses& addresses, const fs::path& destination,
                            const fs::path& part, const std::optional<platform::FileInfo>& info) {
  PartRecord expected = expected_record(job, false);
  std::uint64_t resume_from = 0;
  if (info) {
    // Resumed only when the part file's record says it belongs to this very file and it is
    // shorter than it (never for an unknown size: such a file is always downloaded whole). The
    // version is checked by the server (If-Range) and again on its answer.
    auto on_disk = read_part_record(shared.client_dir, part);
    if (!on_disk) on_disk = job.unrecorded_part;
    if (on_disk && on_disk->url == expected.url && on_disk->size == expected.size && !on_disk->xz &&
        info->length < job.size) {
      resume_from = info->length;
      expected.validator = on_disk->validator;
    } else {
      discard_part_file(shared.client_dir, part);
    }
  }
  if (resume_from > 0) {
    TransferOutcome resumed = transfer(shared, finisher, job, addresses, Mode::resume, destination,
                                       part, resume_from, expected);
    if (!resumed.start_fresh) return resumed.failure;
  }
  TransferOutcome fresh =
      transfer(shared, finisher, job, addresses, Mode::fresh, destination, part, 0, expected);
  if (!fresh.fetch_unencoded) return fresh.failure;
  return transfer(shared, finisher, job, addresses, Mode::unencoded, destination, part, 0, expected)
      .failure;
}

// Every request goes to `addresses`, the attempt's server. `use_xz`: the job's xz copy is still
// worth fetching; cleared once it failed for good, and the plain file is then fetched in the same
// attempt. `note` logs such a failure that the attempt recovered from.
AttemptResult attempt(DownloadShared& shared, Finisher& finisher, DownloadJob& job,
                      const AttemptAddresses& addresses, const fs::path& destination, bool& use_xz,
                      const std::function<void(const std::string&)>& note) {
  if (auto made = platform::create_directories_below(shared.client_dir, destination.parent_path());
      !made)
    return local_failure(made.error());
  const fs::path part = part_file_path(destination);
  const std::optional<platform::FileInfo> part_info = platform::file_info(part);
  if (part_needs_only_rename(shared.client_dir, *shared.agent, job, expected_record(job, use_xz),
                             part, part_info)) {
    Result<void> published = publish_part(shared.client_dir, part, destination);
    if (!published) return local_failure(published.error());
    return {};
  }
  const bool delta_tried = job.delta.has_value();
  if (delta_tried) {
    // A range request is not moved to another server midway, but its bytes count for its server.
    const DeltaOutcome delta =
        delta_attempt(shared, finisher, job, destination, part, addresses, [&](std::uint64_t n) {
          credit_progress(shared, job, n);
          if (addresses.pace) (void)addresses.pace->on_bytes(n);
        });
    switch (delta.kind) {
      case DeltaOutcome::Kind::done:
        credit_progress(shared, job, job.transfer_size);
        return {};
      case DeltaOutcome::Kind::fall_back:
        note("delta: " + delta.text);
        [[fallthrough]];
      case DeltaOutcome::Kind::not_taken:
        job.delta.reset();  // this job's later attempts go the plain way
        job.delta_prepared.reset();
        break;
    }
  }
  // A delta attempt may have left a part file of its own.
  if (!use_xz)
    return plain_attempt(shared, finisher, job, addresses, destination, part,
                         delta_tried ? platform::file_info(part) : part_info);

  // An xz copy cannot be resumed: its part file holds decoded bytes.
  AttemptResult xz = transfer(shared, finisher, job, addresses, Mode::xz, destination, part, 0,
                              expected_record(job, true))
                         .failure;
  if (!xz || !copy_unusable(*xz)) return xz;
  // A missing or broken xz copy says nothing about the plain file.
  note("xz: " + xz->text);
  use_xz = false;
  discard_part_file(shared.client_dir, part);
  return plain_attempt(shared, finisher, job, addresses, destination, part,
                       platform::file_info(part));
}

}  // namespace

// [SECTION] Jobs and workers

fs::path part_file_path(const fs::path& destination) {
  const fs::path file_name = destination.filename();
  std::string name = platform::path_to_utf8(file_name);
  // A POSIX name may hold any bytes; a Windows name that is not valid UTF-16 comes back with
  // replacement characters, so it does not survive the way back.
  if (name.empty() || !is_valid_utf8(name) || platform::path_from_utf8(name) != file_name)
    name = "file";
  fs::path part = platform::path_from_utf8(name + ".kwpart");
  // File systems take 255 units a name (bytes on POSIX, UTF-16 units on Windows): a name near
  // that gets a part file named by a digest of it, still unique in its folder.
  if (part.native().size() > max_file_name_units)
    part = platform::path_from_utf8(platform::fnv1a_hex(name) + ".kwpart");
  return destination.parent_path() / part;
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

std::string size_text(std::uint64_t length, std::uint64_t size) {
  return "размер " + std::to_string(length) + " вместо " + std::to_string(size);
}

Result<void> finish_part_file(const fs::path& client_dir, const fs::path& destination,
                              const fs::path& part_file, std::uint64_t expected_size,
                              std::uint64_t written, bool digest_matches) {
  if (expected_size != 0 && written != expected_size) {
    discard_part_file(client_dir, part_file);
    return Failure{size_text(written, expected_size)};
  }
  // Bytes that are not the manifest's never take the destination's name, and a resume from
  // them could only fail again.
  if (!digest_matches) {
    discard_part_file(client_dir, part_file);
    return Failure{std::string(digest_mismatch_text)};
  }
  // One step, never delete-then-rename: at every moment the destination is the old file or the
  // new one (rename_replace takes a read-only destination too).
  return platform::rename_replace_below(client_dir, part_file, destination);
}

namespace {

// `first_attempt`: above 1 for a job the flusher gave back, its finished file not flushed or not
// renamed; it waits as after the attempt before. A job that ends here, given up, frees its delta
// plan (held since the check phase); one handed to the finisher freed it before. `folders`: what
// the worker's reserved-path checks learnt of the folders of its earlier jobs.
void run_job(DownloadShared& shared, Finisher& finisher, ReservedPaths::FolderKeys& folders,
             DownloadJob& job, int first_attempt = 1) {
  // After a full disk, another write could only fail the same way: not even tried.
  if (shared.disk_full.load(std::memory_order_relaxed)) {
    job.delta_prepared.reset();
    shared.files_failed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto destination = resolve_client_path(shared.client_dir, job.path);
  // Verification makes no job of a path that is not acceptable; one given here is refused. An
  // entry naming the launcher's own files is logged as well: a run whose manifest names them
  // never calls the client current.
  const bool reserved = destination && shared.reserved.contains(*destination, &folders);
  if (!destination || reserved) {
    const std::string error = "неверный путь";
    if (shared.observer)
      shared.observer->attempt_failed({job.path, "", error, 0});
    else
      report(job.path, error);
    if (reserved) append_error_log(shared.error_log_path, job.path + ": " + error);
    job.delta_prepared.reset();
    shared.files_failed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  bool use_xz = job.xz_url.has_value();
  JobServers servers(shared.servers.get(), job);
  std::string error;
  if (first_attempt > 1) std::this_thread::sleep_for((first_attempt - 1) * shared.retry_wait_unit);
  for (int n = first_attempt; n <= max_attempts;) {
    const AttemptAddresses& addresses = servers.next();
    // The address is that of the request that failed: the xz copy until it is given up.
    const auto note = [&](const std::string& text) {
      note_failed_attempt(shared, job, use_xz ? *addresses.xz_url : addresses.url, text, n,
                          servers.server());
    };
    finisher.attempt = n;
    const AttemptResult failed =
        attempt(shared, finisher, job, addresses, *destination, use_xz, note);
    if (!failed) {
      servers.succeeded();
      // A file handed to the finisher is counted once it is in place.
      if (!finisher.took(job)) shared.files_done.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    error = failed->text;
    note(error);
    if (platform::names_full_disk(error)) shared.disk_full.store(true, std::memory_order_relaxed);
    if (shared.disk_full.load(std::memory_order_relaxed)) break;
    // Another server that has not failed this job yet is asked at once, at no attempt's cost.
    if (servers.fail_over(server_fault(*failed))) continue;
    if (!worth_retrying(*failed)) break;
    std::this_thread::sleep_for(n * shared.retry_wait_unit);
    if (shared.disk_full.load(std::memory_order_relaxed)) break;
    ++n;
  }
  job.delta_prepared.reset();
  count_failed_job(shared, job, error);
}

// Runs the jobs `next` gives, and the jobs the flusher gives back, until neither has any left
// and every file handed over is finished.
template <typename NextJob>
void work(DownloadShared& shared, NextJob next) {
  // Each job's folder is reached once, not by each of the attempt's steps in it.
  const platform::HeldFolders held(shared.client_dir);
  std::optional<Flusher> own;
  Flusher& flusher =
      shared.flusher ? *shared.flusher : own.emplace(shared, FlushSettings{.own_thread = false});
  Finisher finisher(flusher);
  ReservedPaths::FolderKeys folders;
  for (bool jobs_left = true;;) {
    // Read before the returned jobs are looked at: settled then, no file can come back later.
    const bool settled = flusher.settled();
    if (auto back = flusher.take_returned()) {
      run_job(shared, finisher, folders, *back->job, back->attempt + 1);
      continue;
    }
    if (jobs_left) {
      if (DownloadJob* job = next()) {
        run_job(shared, finisher, folders, *job);
        continue;
      }
      jobs_left = false;
    }
    if (settled) return;
    flusher.wait_for_batch();
  }
}

}  // namespace

void download_job(DownloadShared& shared, DownloadJob& job) {
  DownloadJob* only = &job;
  work(shared, [&only] { return std::exchange(only, nullptr); });
}

void run_download_worker(DownloadShared& shared) {
  work(shared, [&shared]() -> DownloadJob* {
    const std::size_t index = shared.next_job.fetch_add(1, std::memory_order_relaxed);
    return index < shared.jobs.size() ? &shared.jobs[index] : nullptr;
  });
}

}  // namespace kw
