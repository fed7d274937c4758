// The run's flusher: complete part files wait in a bounded queue, and one thread makes them
// durable a batch at a time (platform::FileSystemSync), then hands the batch to a second
// thread, which renames each file onto its destination and counts its job done while the first
// already flushes the next batch. A batch closes at a count of files, at a byte total, a short
// time after its first file came, or at the run's end, so no file waits long. The order is the
// same as for a file finished alone: no rename before the flush that covers its file (a batch
// reaches the second thread only once its flush has returned), no count before its rename. A
// file that cannot be finished fails only its own attempt: noted, its job goes back to the
// workers for the next one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/result.hpp"
#include "platform/semaphore.hpp"
#include "updater/bounded_queue.hpp"
#include "updater/download.hpp"
#include "updater/finisher.hpp"

namespace kw {

struct FlushSettings {
  // Also bounds the files held: the queue holds one batch more, so that at most three batches
  // (the one being renamed, the one being flushed and the next) are held. Fewer batches, fewer
  // flushes: each syncfs also commits the file system's journal.
  std::size_t batch_files = 512;
  std::uint64_t batch_bytes = 64ull << 20;
  std::chrono::milliseconds batch_wait{20};  // after the batch's first file
  // At most this many of the files held are still open (every one on Windows; on Linux the large
  // ones, as FileSystemSync::let_go closes a small one as it is handed over); a worker handing
  // over one more waits. With the folders the workers and the renaming thread hold (64 each) and
  // the connections, that keeps a run well below the 1024 descriptors a Linux process may
  // usually have.
  std::size_t open_files = 256;
  // False: no thread and no batches; each file is finished at once by the thread handing it over
  // (a worker run on its own, outside an update run).
  bool own_thread = true;
};

// The calls that make a batch durable and give its files their names: the platform's, or a
// test's that records their order.
class FlushCalls {
 public:
  virtual ~FlushCalls() = default;
  // On the thread handing `file` over, before it waits for its batch; a failure fails the file as
  // a failed flush does. Any thread.
  virtual Result<void> handing_over(FinishedPart&) { return {}; }
  // The result for each file of the batch, in order; the files still open stay open.
  virtual std::vector<Result<void>> make_durable(std::vector<FinishedPart>& batch) = 0;
  virtual Result<void> publish(const std::filesystem::path& client_dir,
                               const FinishedPart& file) = 0;
};

// The platform's calls, with the client folder's file system flushed as one.
class PlatformFlushCalls final : public FlushCalls {
 public:
  explicit PlatformFlushCalls(const std::filesystem::path& client_dir) : sync_(client_dir) {}
  // The file is closed already where its flush needs no handle (FileSystemSync::let_go).
  Result<void> handing_over(FinishedPart& file) override { return sync_.let_go(file.file); }
  std::vector<Result<void>> make_durable(std::vector<FinishedPart>& batch) override;
  Result<void> publish(const std::filesystem::path& client_dir, const FinishedPart& file) override;

 private:
  platform::FileSystemSync sync_;
};

class Flusher {
 public:
  // `calls` null: the platform's, on the run's client folder.
  explicit Flusher(DownloadShared& shared, FlushSettings settings = {},
                   FlushCalls* calls = nullptr);
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  ~Flusher() { close(); }

  // Waits while the queue is full. Any thread.
  void hold(FinishedPart file);
  // Finishes every file held and ends the thread. Once no worker hands over any more.
  void close();

  // A job whose file could not be finished and that has attempts left, back for the next one.
  struct Returned {
    DownloadJob* job;
    int attempt;  // the one that failed, already noted
  };
  // Any worker; none when nothing came back.
  std::optional<Returned> take_returned();
  // Whether every file handed over is finished or back among the returned jobs.
  bool settled() const { return in_flight_.load(std::memory_order_acquire) == 0; }
  // Waits until the next batch is finished, or a short while.
  void wait_for_batch();

 private:
  struct Node {
    Returned returned;
    Node* next = nullptr;
  };

  // The flushing thread: gathers the batches, makes each durable and hands it over.
  void run();
  // The publishing thread: finishes each batch handed over, until the end is.
  void publish_batches();
  // A file handed over, with what handing it over gave.
  struct Handed {
    FinishedPart file;
    Result<void> handing;
  };
  // Makes the batch durable: the result for each file, its hand-over's failure first.
  std::vector<Result<void>> make_durable(std::vector<FinishedPart>& batch,
                                         std::vector<Result<void>>& handing);
  // Closes, renames and counts each file of a batch whose flush has returned `durable`; a failure
  // fails only its own file and leaves the others be.
  void finish_batch(std::vector<FinishedPart>& batch, std::vector<Result<void>>& durable);

  DownloadShared& shared_;
  const FlushSettings settings_;
  PlatformFlushCalls platform_calls_;
  FlushCalls& calls_;
  BoundedQueue<Handed> queue_;
  std::atomic<std::size_t> in_flight_{0};  // handed over, neither finished nor returned
  // The returned jobs: a stack that one thread pushes onto (the publishing thread, else the one
  // worker handing files over). Its nodes live as long as the flusher and are never pushed
  // twice, so a pop cannot be fooled by a reused node.
  std::atomic<Node*> returned_{nullptr};
  std::vector<std::unique_ptr<Node>> nodes_;  // the pushing thread only
  platform::Semaphore open_left_;             // of settings_.open_files, for the files still open
  platform::Semaphore batch_done_;            // released once for each worker waiting for a batch
  std::atomic<std::uint32_t> waiters_{0};
  // The hand-over of one flushed batch. The flushing thread fills the slot only once the
  // publishing thread has finished the batch before (`publisher_free_`), so that the batch in it
  // is the one being renamed; the system's semaphores order the slot's writes before the other
  // thread's reads, both ways.
  std::vector<FinishedPart> handed_;
  std::vector<Result<void>> handed_durable_;
  bool handed_end_ = false;  // no batch comes any more
  platform::Semaphore publisher_free_{1};
  platform::Semaphore batch_handed_;
  std::thread publisher_;
  std::thread thread_;
};

}  // namespace kw
