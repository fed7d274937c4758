// The platform's semaphore on both targets (windows under Wine): a release wakes a waiter whose
// deadline is far off, a deadline that passes gives false and never early, and counts released
// from several threads are taken exactly, no more.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/semaphore.hpp"

namespace kw {
namespace {

using Clock = std::chrono::steady_clock;
using platform::Semaphore;

// A deadline no working wake-up comes near: a waiter that missed its release hangs the test
// until ctest's time-out instead of passing by its deadline.
constexpr auto far_off = std::chrono::hours(1);

TEST(Semaphore, AReleaseWakesAWaiterWhoseDeadlineIsFarOff) {
  // Two threads hand a turn back and forth, each waiting on its own semaphore: over many rounds
  // the release comes both before and while the other waits.
  constexpr int rounds = 200;
  Semaphore ping, pong;
  std::atomic<int> answered{0};
  std::thread other([&] {
    for (int i = 0; i < rounds; ++i) {
      if (!ping.try_acquire_until(Clock::now() + far_off)) return;
      answered.fetch_add(1, std::memory_order_relaxed);
      pong.release();
    }
  });
  int woken = 0;
  for (int i = 0; i < rounds; ++i) {
    ping.release();
    if (i % 2 == 0)
      pong.acquire();
    else if (!pong.try_acquire_for(far_off))
      break;
    ++woken;
  }
  other.join();
  EXPECT_EQ(woken, rounds);
  EXPECT_EQ(answered.load(), rounds);
}

TEST(Semaphore, ADeadlineWithoutAReleaseGivesFalseAndNeverEarly) {
  struct Row {
    const char* name;
    Clock::time_point deadline;
  };
  const Clock::time_point now = Clock::now();
  const Row rows[] = {
      {"the clock's epoch", Clock::time_point{}},
      {"an hour ago", now - std::chrono::hours(1)},
      {"now", now},
      {"in a millisecond", now + std::chrono::milliseconds(1)},
      {"in 30 ms", now + std::chrono::milliseconds(30)},
  };
  Semaphore semaphore;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(semaphore.try_acquire_until(row.deadline));
    EXPECT_GE(Clock::now(), row.deadline);
  }
  EXPECT_FALSE(semaphore.try_acquire_for(Clock::duration::zero()));
  // A release after the time-outs is still there to take: a time-out takes nothing away.
  semaphore.release();
  EXPECT_TRUE(semaphore.try_acquire_for(Clock::duration::zero()));
  EXPECT_FALSE(semaphore.try_acquire_for(Clock::duration::zero()));
}

TEST(Semaphore, CountsFromSeveralThreadsAddUp) {
  struct Row {
    const char* name;
    std::uint32_t initial;
    int threads;
    int releases_each;
    std::uint32_t count_each;  // what each release call adds
  };
  const Row rows[] = {
      {"nothing at the start, one at a time", 0, 4, 100, 1},
      {"a start count, several at a time", 3, 4, 25, 5},
      {"the start count alone", 7, 0, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Semaphore semaphore(row.initial);
    std::vector<std::thread> releasers;
    for (int t = 0; t < row.threads; ++t)
      releasers.emplace_back([&] {
        for (int i = 0; i < row.releases_each; ++i) semaphore.release(row.count_each);
      });
    const std::uint64_t expected =
        row.initial + std::uint64_t(row.threads) * row.releases_each * row.count_each;
    std::uint64_t taken = 0;
    for (; taken < expected; ++taken) {
      if (taken % 2 == 0)
        semaphore.acquire();
      else if (!semaphore.try_acquire_for(far_off))
        break;
    }
    for (std::thread& releaser : releasers) releaser.join();
    EXPECT_EQ(taken, expected);
    EXPECT_FALSE(semaphore.try_acquire_for(Clock::duration::zero()));
  }
}

}  // namespace
}  // namespace kw
