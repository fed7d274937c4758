// The run's flushing and publishing threads and the finishing of one batch.
#include "updater/flusher.hpp"

#include <optional>
#include <utility>

#include "updater/thread.hpp"

namespace kw {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

std::vector<Result<void>> PlatformFlushCalls::make_durable(std::vector<FinishedPart>& batch) {
  std::vector<platform::File*> files;
  files.reserve(batch.size());
  for (FinishedPart& file : batch) files.push_back(&file.file);
  return sync_.sync(files);
}

Result<void> PlatformFlushCalls::publish(const fs::path& client_dir, const FinishedPart& file) {
  return publish_part(client_dir, file.part, file.destination, file.recorded);
}

Flusher::Flusher(DownloadShared& shared, FlushSettings settings, FlushCalls* calls)
    : shared_(shared),
      settings_(settings),
      platform_calls_(shared.client_dir),
      calls_(calls ? *calls : platform_calls_),
      queue_(settings.batch_files),
      open_left_(static_cast<std::uint32_t>(settings.open_files)) {
  if (!settings_.own_thread) return;
  publisher_ = spawn_joinable([this] { publish_batches(); });
  thread_ = spawn_joinable([this] { run(); });
}

void Flusher::hold(FinishedPart file) {
  in_flight_.fetch_add(1, std::memory_order_relaxed);
  Result<void> handing = calls_.handing_over(file);
  if (settings_.own_thread) {
    // The flushing thread is woken to flush the files it holds now: they may be the open ones.
    if (file.file.is_open() && !open_left_.try_acquire_until(Clock::time_point{})) {
      queue_.wake();
      open_left_.acquire();
    }
    return queue_.push({std::move(file), std::move(handing)});
  }
  std::vector<FinishedPart> batch;
  batch.push_back(std::move(file));
  std::vector<Result<void>> handings(1, std::move(handing));
  std::vector<Result<void>> durable = make_durable(batch, handings);
  finish_batch(batch, durable);
}

std::optional<Flusher::Returned> Flusher::take_returned() {
  Node* head = returned_.load(std::memory_order_acquire);
  while (head && !returned_.compare_exchange_weak(head, head->next, std::memory_order_acquire))
    ;
  if (!head) return std::nullopt;
  return std::move(head->returned);
}

void Flusher::wait_for_batch() {
  // A worker with nothing left to do waits for the files still held: they go now, not after the
  // batch's time (the flusher sees the count when it takes a file, the wake-up when it waits).
  waiters_.fetch_add(1);
  queue_.wake();
  // Bounded: a batch finished just before the count went up wakes nobody.
  (void)batch_done_.try_acquire_for(std::chrono::milliseconds(10));
  waiters_.fetch_sub(1);
}

std::vector<Result<void>> Flusher::make_durable(std::vector<FinishedPart>& batch,
                                                std::vector<Result<void>>& handing) {
  std::vector<Result<void>> durable = calls_.make_durable(batch);
  // A file whose close failed as it was let go may not have its bytes on the disk either.
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (!handing[i]) durable[i] = std::move(handing[i]);
  handing.clear();
  return durable;
}

void Flusher::finish_batch(std::vector<FinishedPart>& batch, std::vector<Result<void>>& durable) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    FinishedPart& file = batch[i];
    Result<void> done = std::move(durable[i]);
    // Closed before its rename: Windows renames no file that is still open.
    if (file.file.is_open()) {
      if (Result<void> closed = file.file.close(); done) done = std::move(closed);
      if (settings_.own_thread) open_left_.release();
    }
    const bool durable_ok = done.ok();
    if (done) {
      done = calls_.publish(shared_.client_dir, file);
      if (!done) keep_complete_part(shared_.client_dir, file.part, file.record);
    }
    if (done) {
      shared_.files_done.fetch_add(1, std::memory_order_relaxed);
    } else {
      note_failed_attempt(shared_, *file.job, file.url, done.error(), file.attempt);
      // As after a write that found the disk full: the jobs not yet done are given up at once.
      if (platform::names_full_disk(done.error()))
        shared_.disk_full.store(true, std::memory_order_relaxed);
      if (file.attempt < max_attempts && !shared_.disk_full.load(std::memory_order_relaxed)) {
        // Flushed but not renamed: the next attempt only renames it. A file whose flush failed
        // is fetched again, as its bytes may never reach the disk.
        if (durable_ok) file.job->part_checked = true;
        auto& node = nodes_.emplace_back(std::make_unique<Node>(Node{{file.job, file.attempt}}));
        node->next = returned_.load(std::memory_order_relaxed);
        while (!returned_.compare_exchange_weak(node->next, node.get(), std::memory_order_release))
          ;
      } else {
        count_failed_job(shared_, *file.job, done.error());
      }
    }
    in_flight_.fetch_sub(1, std::memory_order_release);
  }
  batch.clear();
  durable.clear();
  if (const std::uint32_t waiting = waiters_.load()) batch_done_.release(waiting);
}

void Flusher::close() {
  if (!thread_.joinable()) return;
  queue_.close();
  thread_.join();
  publisher_.join();
}

void Flusher::publish_batches() {
  const platform::HeldFolders held(shared_.client_dir);  // the renames' folders
  for (;;) {
    batch_handed_.acquire();
    if (handed_end_) return;
    finish_batch(handed_, handed_durable_);
    publisher_free_.release();
  }
}

void Flusher::run() {
  std::vector<FinishedPart> batch;
  std::vector<Result<void>> handing;  // what handing each file of the batch over gave
  // Flushed while the batch before is still being renamed; handed over once that one is done.
  const auto flush_and_hand_over = [&] {
    std::vector<Result<void>> durable = make_durable(batch, handing);
    publisher_free_.acquire();
    handed_.swap(batch);
    handed_durable_ = std::move(durable);
    batch_handed_.release();
  };
  batch.reserve(settings_.batch_files);
  handing.reserve(settings_.batch_files);
  std::uint64_t bytes = 0;
  Clock::time_point deadline;
  const auto add = [&](Handed handed) {
    if (batch.empty()) deadline = Clock::now() + settings_.batch_wait;
    bytes = saturating_add(bytes, handed.file.job->size);
    batch.push_back(std::move(handed.file));
    handing.push_back(std::move(handed.handing));
  };
  const auto full = [&] {
    return batch.size() >= settings_.batch_files || bytes >= settings_.batch_bytes;
  };
  for (;;) {
    std::optional<Handed> next = batch.empty() ? queue_.pop() : queue_.pop_until(deadline);
    if (next) add(std::move(*next));
    bool ended = !next && queue_.finished();
    // A wake-up flushes the files waiting even when it came before the first of them was taken.
    if (!next || (!batch.empty() && (full() || Clock::now() >= deadline || waiters_.load() > 0))) {
      // The files already waiting go with this flush: after it, each would otherwise be flushed
      // on its own while a worker waits. A wake-up met here asked for this very flush and is
      // passed over; a file still being pushed is waited for (a few instructions).
      while (!full() && !queue_.empty()) {
        if (std::optional<Handed> waiting = queue_.pop_until(Clock::time_point{}))
          add(std::move(*waiting));
      }
      // A wake-up taken above may have been the end's.
      ended = ended || queue_.finished();
      if (!batch.empty()) {
        flush_and_hand_over();
        bytes = 0;
      }
    }
    if (ended) break;
  }
  publisher_free_.acquire();
  handed_end_ = true;
  batch_handed_.release();
}

}  // namespace kw
