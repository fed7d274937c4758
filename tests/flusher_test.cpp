// The run's flusher: the order of flush, rename and count under four workers, how a batch
// closes, a failed flush, and the bounded queue it is built on.
#include "updater/flusher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/error_log_lines.hpp"
#include "support/fast_agent.hpp"
#include "support/fixtures.hpp"
#include "support/test_server.hpp"
#include "support/testdata.hpp"
#include "updater/bounded_queue.hpp"
#include "updater/error_log.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The platform's calls with each call recorded, in the order the flusher made them; the files
// of one batch may be failed on purpose. A flush is recorded once it has returned, a rename as
// it begins. The flusher's two threads call it, a flush on one and the renames on the other,
// and each worker as it hands a file over.
class RecordingCalls final : public FlushCalls {
 public:
  RecordingCalls(const fs::path& client_dir, DownloadShared& shared)
      : platform_(client_dir), shared_(shared) {}

  struct Call {
    bool publish;
    std::vector<fs::path> parts;  // the batch flushed, or the one part file renamed
    std::uint64_t counted;        // files_done when the call was made
  };

  // The calls in the order they took their places, which the threads take from one atomic
  // count; read once the flusher is closed.
  class Log {
   public:
    void push_back(Call call) {
      const std::size_t at = taken_.fetch_add(1);
      ASSERT_LT(at, slots_.size());
      slots_[at] = std::move(call);
    }
    const Call* begin() const { return slots_.data(); }
    const Call* end() const { return slots_.data() + std::min(taken_.load(), slots_.size()); }

   private:
    std::vector<Call> slots_ = std::vector<Call>(4096);
    std::atomic<std::size_t> taken_{0};
  };

  Result<void> handing_over(FinishedPart& file) override {
    return keep_open ? Result<void>{} : platform_.handing_over(file);
  }

  std::vector<Result<void>> make_durable(std::vector<FinishedPart>& batch) override {
    if (on_flush) on_flush();
    Call call{false, {}, shared_.files_done.load()};
    for (const FinishedPart& file : batch) call.parts.push_back(file.part);
    std::vector<Result<void>> results = platform_.make_durable(batch);
    calls.push_back(std::move(call));
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (batch[i].job->path == fail_path && failures_left > 0) {
        --failures_left;
        results[i] = Failure{fail_text};
      }
    return results;
  }

  Result<void> publish(const fs::path& client_dir, const FinishedPart& file) override {
    if (on_publish) on_publish();
    calls.push_back({true, {file.part}, shared_.files_done.load()});
    return platform_.publish(client_dir, file);
  }

  Log calls;
  std::string fail_path;  // the job whose flush fails
  int failures_left = 0;  // that many times
  std::string fail_text = "flush refused";
  bool keep_open = false;            // every file stays open until its rename, as on Windows
  std::function<void()> on_flush;    // called first in each flush, on the flushing thread
  std::function<void()> on_publish;  // called first in each rename, on the publishing thread

 private:
  PlatformFlushCalls platform_;
  DownloadShared& shared_;
};

struct Rig {
  Rig() {
    shared.client_dir = dir.path();
    shared.agent = make_http_agent(test::fast_agent());
    shared.error_log_path = error_log_path(dir.path());
    shared.retry_wait_unit = 1ms;
  }
  // `count` jobs of 10 bytes named f0, f1, …: files whose contents the test does not look at.
  void add_jobs(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      DownloadJob& job = shared.jobs.emplace_back();
      job.path = std::string("f") + std::to_string(i);
      job.size = 10;
    }
  }

  test::TestServer server;
  test::TempDir dir;
  DownloadShared shared;
  RecordingCalls calls{dir.path(), shared};
};

// The job's part file, written whole and handed over as a worker hands it over.
void hand_over(Rig& rig, Flusher& flusher, DownloadJob& job) {
  const fs::path destination = rig.dir / job.path;
  const fs::path part = part_file_path(destination);
  auto file = platform::File::open(part, platform::File::Mode::truncate);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all(std::string(job.size, 'x').data(), job.size));
  flusher.hold({std::move(*file), part, destination, PartRecord{}, &job, "u", 1});
}

// Four workers hand over several hundred small files: every rename comes after a flush that
// covered its part file, every count after its rename, and the files were flushed in batches.
TEST(Flusher, NoRenameBeforeItsFlushNoCountBeforeItsRename) {
  Rig rig;
  const std::string body = test::patterned_bytes(700, 3);
  rig.server.serve_bytes("/f", body);
  constexpr int files = 200;
  for (int i = 0; i < files; ++i) {
    DownloadJob& job = rig.shared.jobs.emplace_back();
    job.path =
        std::string("d").append(std::to_string(i % 7)).append("/f").append(std::to_string(i));
    job.url = rig.server.url("/f");
    job.size = job.transfer_size = body.size();
  }
  {
    Flusher flusher(rig.shared, FlushSettings{.batch_files = 32}, &rig.calls);
    rig.shared.flusher = &flusher;
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) workers.emplace_back([&] { run_download_worker(rig.shared); });
    for (auto& worker : workers) worker.join();
    flusher.close();
  }
  EXPECT_EQ(rig.shared.files_done.load(), static_cast<std::uint64_t>(files));
  EXPECT_EQ(rig.shared.files_failed.load(), 0u);

  std::set<fs::path> durable;
  std::set<fs::path> renamed;
  std::size_t largest_batch = 0;
  for (const RecordingCalls::Call& call : rig.calls.calls) {
    if (!call.publish) {
      durable.insert(call.parts.begin(), call.parts.end());
      largest_batch = std::max(largest_batch, call.parts.size());
      continue;
    }
    const fs::path& part = call.parts.front();
    EXPECT_TRUE(durable.contains(part)) << "renamed before its flush: " << part;
    EXPECT_TRUE(renamed.insert(part).second) << "renamed twice: " << part;
    // Counted only once renamed: the count never runs ahead of the renames before this one.
    EXPECT_LE(call.counted, renamed.size() - 1) << part;
  }
  EXPECT_EQ(renamed.size(), static_cast<std::size_t>(files));  // no rename went around the calls
  EXPECT_GT(largest_batch, 1u);
  for (const DownloadJob& job : rig.shared.jobs) {
    const fs::path destination = rig.dir / platform::path_from_utf8(job.path);
    EXPECT_TRUE(test::read_file(destination) == body) << job.path;
    EXPECT_FALSE(platform::file_info(part_file_path(destination))) << job.path;
  }
}

// Files handed over straight to the flusher, each with its own job: how the batches close.
TEST(Flusher, ABatchClosesAtACountAByteTotalAShortTimeOrTheEnd) {
  struct Case {
    const char* what;
    FlushSettings settings;
    std::vector<std::uint64_t> sizes;
    bool wait_before_close;  // every file is in place before the end, by the time alone
    std::vector<std::size_t> batches;
  };
  const Case cases[] = {
      {"count",
       {.batch_files = 3, .batch_bytes = 1 << 30, .batch_wait = 1h},
       {1, 1, 1, 1, 1, 1, 1},
       false,
       {3, 3, 1}},
      {"bytes",
       {.batch_files = 100, .batch_bytes = 10, .batch_wait = 1h},
       {6, 6, 6, 1, 2},
       false,
       {2, 3}},
      {"time", {.batch_files = 100, .batch_bytes = 1 << 30, .batch_wait = 5ms}, {1, 1}, true, {}},
      {"end",
       {.batch_files = 100, .batch_bytes = 1 << 30, .batch_wait = 1h},
       {1, 1, 1},
       false,
       {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      DownloadJob& job = rig.shared.jobs.emplace_back();
      job.path = std::string("f") + std::to_string(i);
      job.size = c.sizes[i];
    }
    Flusher flusher(rig.shared, c.settings, &rig.calls);
    for (DownloadJob& job : rig.shared.jobs) hand_over(rig, flusher, job);
    if (c.wait_before_close) {
      for (int i = 0; i < 2000 && rig.shared.files_done.load() < c.sizes.size(); ++i)
        std::this_thread::sleep_for(1ms);
      EXPECT_EQ(rig.shared.files_done.load(), c.sizes.size());
    }
    flusher.close();
    EXPECT_EQ(rig.shared.files_done.load(), c.sizes.size());
    std::vector<std::size_t> batches;
    for (const auto& call : rig.calls.calls)
      if (!call.publish) batches.push_back(call.parts.size());
    if (!c.batches.empty()) {
      EXPECT_EQ(batches, c.batches);
    }
  }
}

// A flush that fails fails its own file only: noted with its attempt, and the job tried again
// like after any local failure, until it succeeds or its attempts are spent; the part file is not
// renamed meanwhile, and the other files of the batch take their names.
TEST(Flusher, AFailedFlushFailsOnlyItsOwnFileAndIsTriedAgain) {
  struct Case {
    int failures;
    std::uint64_t done;
    std::uint64_t failed;
    std::size_t requests;  // each attempt fetches the file again: its bytes may never have landed
  };
  for (const Case& c : {Case{1, 3, 0, 4}, Case{6, 2, 1, 8}}) {
    SCOPED_TRACE(c.failures);
    Rig rig;
    const std::string body = test::patterned_bytes(900, 5);
    rig.server.serve_bytes("/f", body);
    for (const char* path : {"a.pak", "b.pak", "c.pak"}) {
      DownloadJob& job = rig.shared.jobs.emplace_back();
      job.path = path;
      job.url = rig.server.url("/f");
      job.size = job.transfer_size = body.size();
    }
    rig.calls.fail_path = "b.pak";
    rig.calls.failures_left = c.failures;
    {
      Flusher flusher(rig.shared, FlushSettings{.batch_wait = 1h}, &rig.calls);
      rig.shared.flusher = &flusher;
      run_download_worker(rig.shared);
      flusher.close();
    }
    EXPECT_EQ(rig.shared.files_done.load(), c.done);
    EXPECT_EQ(rig.shared.files_failed.load(), c.failed);
    std::vector<std::string> log;
    for (int n = 1; n <= c.failures; ++n)
      log.push_back("b.pak: flush refused (попытка " + std::to_string(n) + "/6)");
    EXPECT_EQ(test::error_log_messages(rig.shared.error_log_path), log);
    EXPECT_EQ(rig.server.request_count("/f"), c.requests);
    EXPECT_EQ(platform::file_info(rig.dir / "b.pak").has_value(), c.failed == 0);
    EXPECT_EQ(platform::file_info(rig.dir / "b.pak.kwpart").has_value(), c.failed == 1);
    for (const char* path : {"a.pak", "c.pak"})
      EXPECT_TRUE(test::read_file(rig.dir / path) == body);
  }
}

// While a worker waits for the files it handed over, the files that came during a flush go
// together in the next one, not each in a flush of its own.
TEST(Flusher, FilesThatCameDuringAFlushGoTogetherInTheNext) {
  Rig rig;
  rig.add_jobs(4);
  std::atomic<bool> flushing{false};
  std::atomic<bool> go_on{false};
  rig.calls.on_flush = [&] {
    if (flushing.exchange(true)) return;
    for (int i = 0; i < 2000 && !go_on.load(); ++i) std::this_thread::sleep_for(1ms);
  };
  Flusher flusher(rig.shared, FlushSettings{.batch_wait = 50ms}, &rig.calls);
  std::atomic<bool> stop{false};
  std::thread waiting([&] {
    while (!stop.load()) flusher.wait_for_batch();
  });
  hand_over(rig, flusher, rig.shared.jobs[0]);
  for (int i = 0; i < 2000 && !flushing.load(); ++i) std::this_thread::sleep_for(1ms);
  for (int i = 1; i < 4; ++i) hand_over(rig, flusher, rig.shared.jobs[i]);
  go_on = true;
  for (int i = 0; i < 2000 && rig.shared.files_done.load() < 4; ++i)
    std::this_thread::sleep_for(1ms);
  stop = true;
  waiting.join();
  flusher.close();
  EXPECT_EQ(rig.shared.files_done.load(), 4u);
  std::vector<std::size_t> batches;
  for (const auto& call : rig.calls.calls)
    if (!call.publish) batches.push_back(call.parts.size());
  EXPECT_EQ(batches, (std::vector<std::size_t>{1, 3}));
}

// The files the flusher holds are bounded: while a flush or a rename takes its time, a worker
// handing over more waits once the next batch is queued, so at most three batches are held (the
// one being renamed, the one flushed after it, and the next), and once the files still open
// reach their bound.
TEST(Flusher, AtMostThreeBatchesOfFilesAreHeldAndAtMostSoManyOpen) {
  struct Case {
    const char* what;
    bool flush_waits;  // else the first batch's renames wait
    std::size_t open_files;
    std::size_t handed;
  };
  for (const Case& c : {Case{"flush", true, 256, 8}, Case{"rename", false, 256, 12},
                        // The first file of the batch whose rename waits is closed already.
                        Case{"open files", false, 6, 7}}) {
    SCOPED_TRACE(c.what);
    Rig rig;
    constexpr std::size_t files = 20;
    rig.add_jobs(files);
    std::atomic<bool> go_on{false};
    const auto wait = [&] {
      for (int i = 0; i < 2000 && !go_on.load(); ++i) std::this_thread::sleep_for(1ms);
    };
    (c.flush_waits ? rig.calls.on_flush : rig.calls.on_publish) = wait;
    rig.calls.keep_open = true;
    Flusher flusher(rig.shared,
                    FlushSettings{.batch_files = 4, .batch_wait = 1h, .open_files = c.open_files},
                    &rig.calls);
    std::atomic<std::size_t> handed{0};
    std::thread worker([&] {
      for (DownloadJob& job : rig.shared.jobs) {
        hand_over(rig, flusher, job);
        ++handed;
      }
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(handed.load(), c.handed);
    go_on = true;
    worker.join();
    flusher.close();
    EXPECT_EQ(rig.shared.files_done.load(), files);
  }
}

// A worker that must wait for an open file's place has the flusher flush what it holds at once,
// rather than after the batch's time: the files it holds may be the open ones.
TEST(Flusher, AWorkerWaitingForAnOpenFilesPlaceHasTheHeldFilesFlushedAtOnce) {
  Rig rig;
  constexpr std::size_t files = 20;
  rig.add_jobs(files);
  rig.calls.keep_open = true;
  Flusher flusher(rig.shared, FlushSettings{.batch_files = 8, .batch_wait = 2s, .open_files = 3},
                  &rig.calls);
  const auto start = std::chrono::steady_clock::now();
  for (DownloadJob& job : rig.shared.jobs) hand_over(rig, flusher, job);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  flusher.close();
  EXPECT_EQ(rig.shared.files_done.load(), files);
}

// A full disk met in a flush stops the run's other jobs at once, as one met in a write does: the
// job is not tried again, and the jobs not yet begun are given up without a request.
TEST(Flusher, AFullDiskInAFlushStopsTheOtherJobs) {
  Rig rig;
  const std::string body = test::patterned_bytes(900, 7);
  rig.server.serve_bytes("/first", body);
  // Every later file is answered once the first one's flush has found the disk full, or once a
  // second has passed since the first of them was asked for.
  std::atomic<bool> waited{false};
  rig.server.handle("/f", [&](const test::Request&) {
    for (int i = 0; i < 1000 && !rig.shared.disk_full.load() && !waited.load(); ++i)
      std::this_thread::sleep_for(1ms);
    waited = true;
    return test::Reply{200, {}, body};
  });
  constexpr std::uint64_t jobs = 20;
  for (std::uint64_t i = 0; i < jobs; ++i) {
    DownloadJob& job = rig.shared.jobs.emplace_back();
    job.path = "f" + std::to_string(i) + ".pak";
    job.url = rig.server.url(i == 0 ? "/first" : "/f");
    job.size = job.transfer_size = body.size();
  }
  const int no_space = platform::is_windows ? 112 : 28;
  rig.calls.fail_path = "f0.pak";
  rig.calls.failures_left = max_attempts;
  rig.calls.fail_text = platform::os_error_text(no_space);
  {
    Flusher flusher(rig.shared, FlushSettings{.batch_files = 1}, &rig.calls);
    rig.shared.flusher = &flusher;
    run_download_worker(rig.shared);
    flusher.close();
  }
  EXPECT_TRUE(rig.shared.disk_full.load());
  // The file asked for while the first was flushed may be done; no other is.
  EXPECT_LE(rig.shared.files_done.load(), 1u);
  EXPECT_EQ(rig.shared.files_done.load() + rig.shared.files_failed.load(), jobs);
  EXPECT_EQ(rig.server.request_count("/first"), 1u);
  EXPECT_EQ(rig.server.request_count("/f"), 1u);
  const std::vector<std::string> log = test::error_log_messages(rig.shared.error_log_path);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "f0.pak: " + platform::os_error_text(no_space) + " (попытка 1/6)");
}

// A full queue holds its producer until the consumer takes an item; under several producers
// each item comes out exactly once.
TEST(BoundedQueue, AFullQueueHoldsItsProducerAndLosesNothing) {
  {
    BoundedQueue<int> queue(2);
    queue.push(1);
    queue.push(2);
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
      queue.push(3);
      pushed = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(pushed.load());
    EXPECT_EQ(queue.pop(), 1);
    producer.join();
    EXPECT_TRUE(pushed.load());
    EXPECT_EQ(queue.pop(), 2);
    EXPECT_EQ(queue.pop_until(std::chrono::steady_clock::now() + 1s), 3);
    EXPECT_EQ(queue.pop_until(std::chrono::steady_clock::now()), std::nullopt);
    EXPECT_FALSE(queue.finished());
    queue.close();
    EXPECT_EQ(queue.pop(), std::nullopt);
    EXPECT_TRUE(queue.finished());
  }
  BoundedQueue<int> queue(8);
  constexpr int per_producer = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < per_producer; ++i) queue.push(p * per_producer + i);
    });
  std::vector<int> seen;
  for (int i = 0; i < 4 * per_producer; ++i) seen.push_back(*queue.pop());
  for (auto& producer : producers) producer.join();
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < 4 * per_producer; ++i) ASSERT_EQ(seen[i], i);
}

}  // namespace
}  // namespace kw
