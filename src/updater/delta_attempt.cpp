// The delta attempt. The part file is written front to back, so that it is at every moment a
// prefix of the new file: a cut-off delta job resumes from its length, by the delta way or by
// the plain one (its record is that of the plain file). Nothing comes from the old file but
// blocks whose checksums the index gives, and nothing takes the destination's name but bytes
// with the manifest's SHA-256.
#include "updater/delta_attempt.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/platform.hpp"
#include "updater/block_index.hpp"
#include "updater/delta_plan.hpp"
#include "updater/file_hash.hpp"
#include "updater/part_record.hpp"
#include "updater/range_fetch.hpp"
#include "updater/text.hpp"
#include "updater/write_behind.hpp"

namespace kw {

namespace fs = std::filesystem;

namespace {

// An index larger than this is not read: a 2 GB file's index in 1 KiB blocks is 24 MiB.
constexpr std::uint64_t max_index_size = 32 << 20;
constexpr std::size_t write_buffer_size = 256 * 1024;

DeltaOutcome fall_back(std::string text) {
  return {DeltaOutcome::Kind::fall_back, std::move(text)};
}

// The index, whole: exactly the manifest's size, and its SHA-256 checked before it is read.
class IndexReceiver final : public HttpBodyHandler {
 public:
  IndexReceiver(std::uint64_t size, const std::function<void(std::uint64_t)>& credit)
      : size_(size), credit_(credit) {}
  bool on_response(const HttpResponseHead& head) override {
    if (head.status != 200) return fail("HTTP " + std::to_string(head.status));
    if (auto encoding = head.header("content-encoding");
        encoding && !encoding->empty() && to_lower_ascii(*encoding) != "identity")
      return fail("в кодировке " + *encoding);
    bytes_.reserve(static_cast<std::size_t>(size_));
    return true;
  }
  bool on_body(const char* data, std::size_t size) override {
    credit_(size);
    if (size > size_ - bytes_.size()) return fail("длиннее " + std::to_string(size_) + " байт");
    bytes_.append(data, size);
    return true;
  }
  Result<std::string> finish(const HttpStreamResult& streamed) {
    if (fault_) return Failure{*fault_};
    if (streamed.error) return Failure{http_error_text(*streamed.error)};
    if (bytes_.size() != size_) return Failure{size_text(bytes_.size(), size_)};
    return std::move(bytes_);
  }

 private:
  bool fail(std::string text) {
    fault_ = std::move(text);
    return false;
  }
  std::uint64_t size_;
  const std::function<void(std::uint64_t)>& credit_;
  std::string bytes_;
  std::optional<std::string> fault_;
};

Result<BlockIndex> fetch_index(const HttpAgent& agent, const std::string& url, const DeltaRef& ref,
                               std::uint64_t file_size,
                               const std::function<void(std::uint64_t)>& credit) {
  if (ref.size == 0 || ref.size > max_index_size)
    return Failure{"размер " + std::to_string(ref.size)};
  IndexReceiver receiver(ref.size, credit);
  const HttpStreamResult streamed =
      http_get_stream(agent, url, {{"Accept-Encoding", "identity"}}, receiver);
  Result<std::string> bytes = receiver.finish(streamed);
  if (!bytes) return Failure{bytes.error()};
  platform::Sha256 hash;
  hash.update(bytes->data(), bytes->size());
  if (hash.finish() != ref.sha256) return Failure{"контрольная сумма не совпала"};
  return parse_block_index(*bytes, file_size);
}

// Writes the new file in order: the blocks found locally are read from the old file, the
// fetched ranges come from the answers, and every byte is hashed on its way to the part file.
class Assembler final : public RangeSink {
 public:
  Assembler(const BlockIndex& index, const DeltaPlan& plan, platform::File old_file,
            platform::File part, std::uint64_t from, platform::Sha256 hash)
      : index_(index),
        plan_(plan),
        old_(std::move(old_file)),
        part_(std::move(part)),
        buffer_(std::make_unique<char[]>(write_buffer_size)),
        position_(from),
        hash_(std::move(hash)),
        write_behind_(from) {}

  Result<void> range_data(std::uint64_t offset, const char* data, std::size_t size) override {
    if (auto copied = copy_local_until(offset); !copied) return copied;
    if (offset != position_) return Failure{"части файла не по порядку"};
    while (size > 0) {
      const std::size_t take = std::min(size, write_buffer_size - fill_);
      std::memcpy(buffer_.get() + fill_, data, take);
      if (auto added = added_to_buffer(take); !added) return added;
      data += take;
      size -= take;
    }
    return {};
  }

  // The blocks after the last range, the last bytes written; the file stays open for the
  // finisher, which flushes it to the disk.
  Result<platform::Sha256Digest> finish() {
    if (auto copied = copy_local_until(index_.file_size); !copied) return Failure{copied.error()};
    if (auto flushed = flush(); !flushed) return Failure{flushed.error()};
    return hash_.finish();
  }
  platform::File take_part() { return std::move(part_); }

  // After a fault: what is written stays, a prefix of the new file, for a resume.
  void abandon() { (void)flush(); }

 private:
  Result<void> copy_local_until(std::uint64_t end) {
    while (position_ < end) {
      const auto block = static_cast<std::size_t>(position_ / index_.block_size);
      const std::uint64_t source = plan_.source[block];
      if (source == no_local_block) return Failure{"часть файла не пришла"};
      const std::uint64_t block_end =
          std::min(index_.block_offset(block) + index_.block_length(block), end);
      const std::uint64_t at = source + (position_ - index_.block_offset(block));
      const auto want = static_cast<std::size_t>(
          std::min<std::uint64_t>(block_end - position_, write_buffer_size - fill_));
      Result<std::size_t> got = old_.read_at(at, buffer_.get() + fill_, want);
      if (!got) return Failure{got.error()};
      if (*got == 0) return Failure{"старый файл стал короче"};
      if (auto added = added_to_buffer(*got); !added) return added;
    }
    return {};
  }

  Result<void> added_to_buffer(std::size_t size) {
    fill_ += size;
    position_ += size;
    return fill_ == write_buffer_size ? flush() : Result<void>{};
  }

  Result<void> flush() {
    if (fill_ == 0) return {};
    hash_.update(buffer_.get(), fill_);
    const std::size_t size = fill_;
    fill_ = 0;
    if (auto written = part_.write_all(buffer_.get(), size); !written) return written;
    write_behind_.wrote(part_, size);
    return {};
  }

  const BlockIndex& index_;
  const DeltaPlan& plan_;
  platform::File old_;
  platform::File part_;
  std::unique_ptr<char[]> buffer_;
  std::size_t fill_ = 0;
  std::uint64_t position_;
  platform::Sha256 hash_;
  // A rebuilt file is as large as a downloaded one; its flush too should find one range left.
  WriteBehind write_behind_;
};

// The length of a part file that a delta job may continue: one whose record says it is a
// prefix of this very file; 0 after discarding any other.
std::uint64_t resumable_length(const fs::path& client_dir, const DownloadJob& job,
                               const fs::path& part, PartRecord& record) {
  const auto info = platform::file_info(part);
  if (!info) return 0;
  const auto on_disk = read_part_record(client_dir, part);
  if (on_disk && on_disk->url == record.url && on_disk->size == record.size && !on_disk->xz &&
      !on_disk->complete && info->length < job.size) {
    record.validator = on_disk->validator;
    return info->length;
  }
  discard_part_file(client_dir, part);
  return 0;
}

// The index (from `index_url`) and the plan of one job, or the fault that prevents them; none
// when the client folder holds nothing to build from.
std::shared_ptr<const DeltaPrepared> prepare(const HttpAgent& agent, const std::string& index_url,
                                             const fs::path& client_dir, const DownloadJob& job,
                                             const fs::path& destination,
                                             const std::function<void(std::uint64_t)>& credit) {
  const auto old_info = platform::file_info(destination);
  if (!job.delta || !job.sha256 || job.size == 0 || !old_info || old_info->length == 0)
    return nullptr;
  auto prepared = std::make_shared<DeltaPrepared>();
  prepared->whole_transfer = job.transfer_size;
  Result<BlockIndex> index = fetch_index(agent, index_url, *job.delta, job.size, credit);
  if (!index) {
    prepared->fault = "индекс: " + index.error();
    return prepared;
  }
  Result<DeltaPlan> plan = plan_delta(*index, client_dir, destination);
  if (!plan) {
    prepared->fault = plan.error();
    return prepared;
  }
  prepared->index = std::move(*index);
  prepared->plan = std::move(*plan);
  return prepared;
}

// The cheapest form wins: the xz copy or the rest of the plain file may cost less.
bool worth_it(const DownloadJob& job, const DeltaPrepared& prepared, std::uint64_t from,
              std::uint64_t fetched) {
  const std::uint64_t whole = job.xz_url ? prepared.whole_transfer : job.size - from;
  return fetched < whole;
}

}  // namespace

std::uint64_t prepare_delta_jobs(std::vector<DownloadJob>& jobs, const fs::path& client_dir,
                                 const HttpAgent& agent, std::size_t threads) {
  std::vector<std::size_t> with_index;
  for (std::size_t i = 0; i < jobs.size(); ++i)
    if (jobs[i].delta) with_index.push_back(i);
  const auto no_credit = [](std::uint64_t) {};
  run_in_parallel(
      with_index.size(), threads,
      [&](std::size_t k) {
        DownloadJob& job = jobs[with_index[k]];
        const auto destination = resolve_client_path(client_dir, job.path);
        if (!destination) return;
        std::shared_ptr<const DeltaPrepared> prepared =
            prepare(agent, job.delta->url, client_dir, job, *destination, no_credit);
        if (!prepared) return;
        if (prepared->fault.empty()) {
          const std::uint64_t fetched =
              total_size(ranges_to_fetch(prepared->index, prepared->plan));
          if (!worth_it(job, *prepared, 0, fetched)) {
            job.delta.reset();
            return;
          }
          job.transfer_size = fetched;
        }
        job.delta_prepared = std::move(prepared);
      },
      std::chrono::milliseconds(600), [] {});
  std::uint64_t total = 0;
  for (const DownloadJob& job : jobs) total = saturating_add(total, job.transfer_size);
  return total;
}

DeltaOutcome delta_attempt(DownloadShared& shared, Finisher& finisher, DownloadJob& job,
                           const fs::path& destination, const fs::path& part,
                           const AttemptAddresses& addresses,
                           const std::function<void(std::uint64_t)>& credit) {
  const fs::path& client_dir = shared.client_dir;
  std::shared_ptr<const DeltaPrepared> prepared = job.delta_prepared;
  if (!prepared)
    prepared = prepare(*shared.agent, addresses.delta_url.value_or(""), client_dir, job,
                       destination, credit);
  if (!prepared) return {DeltaOutcome::Kind::not_taken, {}};
  if (!prepared->fault.empty()) return fall_back(prepared->fault);
  const BlockIndex* index = &prepared->index;
  const DeltaPlan* plan = &prepared->plan;

  PartRecord record;
  record.url = job.url;
  record.size = job.size;
  const std::uint64_t from = resumable_length(client_dir, job, part, record);
  const std::vector<ByteRange> ranges = ranges_to_fetch(*index, *plan, from);
  if (!worth_it(job, *prepared, from, total_size(ranges)))
    return {DeltaOutcome::Kind::not_taken, {}};

  platform::Sha256 hash;
  if (from > 0) {
    Result<platform::File> prefix =
        platform::File::open_below(client_dir, part, platform::File::Mode::read);
    if (!prefix) return fall_back(prefix.error());
    if (auto hashed = hash_file_prefix(*prefix, from, hash); !hashed)
      return fall_back(hashed.error());
  } else {
    (void)platform::remove_file_below(client_dir, part_record_path(part));
  }
  Result<platform::File> out = platform::File::open_below(
      client_dir, part, from > 0 ? platform::File::Mode::append : platform::File::Mode::truncate);
  if (!out) return fall_back(out.error());
  if (from == 0) (void)write_part_record(client_dir, part, record);
  Result<platform::File> old_file =
      platform::File::open_below(client_dir, destination, platform::File::Mode::read);
  if (!old_file) return fall_back(old_file.error());

  // The old file is closed with the assembler, before the finisher renames over it.
  std::optional<platform::File> finished;
  Result<platform::Sha256Digest> digest = [&]() -> Result<platform::Sha256Digest> {
    Assembler assembler(*index, *plan, std::move(*old_file), std::move(*out), from,
                        std::move(hash));
    const bool had_validator = !record.validator.empty();
    for (std::size_t first = 0; first < ranges.size(); first += max_ranges_per_request) {
      const std::size_t count = std::min(max_ranges_per_request, ranges.size() - first);
      RangeRequest request{addresses.url, std::span(ranges).subspan(first, count), job.size,
                           &record.validator, credit};
      if (auto fetched = fetch_ranges(*shared.agent, request, assembler); !fetched) {
        assembler.abandon();
        return Failure{fetched.error()};
      }
      // The version the first answer named: a resume asks for that one (If-Range).
      if (!had_validator && first == 0 && !record.validator.empty())
        (void)write_part_record(client_dir, part, record);
    }
    Result<platform::Sha256Digest> written = assembler.finish();
    if (written) finished = assembler.take_part();
    return written;
  }();
  if (!digest) return fall_back(digest.error());
  if (*digest != *job.sha256) {
    (void)finished->close();
    discard_part_file(client_dir, part);
    return fall_back("собранный файл: " + std::string(digest_mismatch_text));
  }
  // The plan is done with, and the job is the finisher's from here on. A file it gives back is
  // planned again should it need the delta way once more.
  job.delta_prepared.reset();
  finisher.hold(
      {std::move(*finished), part, destination, record, &job, addresses.url, finisher.attempt});
  return {DeltaOutcome::Kind::done, {}};
}

}  // namespace kw
