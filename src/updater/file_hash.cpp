// Whole-file digests. Reads go in 1 MiB pieces: large enough that the hash, not the system call,
// sets the pace, small enough for several threads at once.
#include "updater/file_hash.hpp"

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "platform/semaphore.hpp"
#include "updater/thread.hpp"

namespace kw {

namespace {
constexpr std::size_t read_size = 1 << 20;
}  // namespace

Result<void> hash_file_prefix(platform::File& file, std::uint64_t length, platform::Sha256& hash,
                              std::atomic<std::uint64_t>* progress) {
  const auto buffer = std::make_unique<char[]>(read_size);
  while (length > 0) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, read_size));
    Result<std::size_t> got = file.read(buffer.get(), wanted);
    if (!got) return Failure{got.error()};
    if (*got == 0) return Failure{"файл стал короче"};
    hash.update(buffer.get(), *got);
    length -= *got;
    if (progress) progress->fetch_add(*got, std::memory_order_relaxed);
  }
  return {};
}

Result<platform::Sha256Digest> sha256_file(const std::filesystem::path& path,
                                           std::atomic<std::uint64_t>& progress) {
  Result<platform::File> file = platform::File::open(path, platform::File::Mode::read);
  if (!file) return Failure{file.error()};
  platform::Sha256 hash;
  const auto buffer = std::make_unique<char[]>(read_size);
  for (;;) {
    Result<std::size_t> got = file->read(buffer.get(), read_size);
    if (!got) return Failure{got.error()};
    if (*got == 0) break;
    hash.update(buffer.get(), *got);
    progress.fetch_add(*got, std::memory_order_relaxed);
  }
  return hash.finish();
}

void run_in_parallel(std::size_t count, std::size_t threads,
                     const std::function<void(std::size_t)>& task,
                     std::chrono::milliseconds interval, const std::function<void()>& tick) {
  std::atomic<std::size_t> next{0};
  // Each thread counts itself out, and the last one's count ends the wait for the next tick at
  // once: the final tick comes when the last task ends, not up to an interval later.
  platform::Semaphore thread_ended;
  const std::size_t started = std::max<std::size_t>(1, std::min(threads, count));
  std::vector<std::thread> workers;
  workers.reserve(started);
  for (std::size_t t = 0; t < started; ++t)
    workers.push_back(spawn_joinable([&] {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) task(i);
      thread_ended.release();
    }));
  for (std::size_t ended = 0; ended < started;) {
    tick();
    const auto next_tick = std::chrono::steady_clock::now() + interval;
    while (ended < started && thread_ended.try_acquire_until(next_tick)) ++ended;
  }
  for (std::thread& worker : workers) worker.join();
  tick();
}

}  // namespace kw
