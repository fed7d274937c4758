// A bounded queue of many producers and one consumer, made of atomics and the system's
// semaphore (no lock): a producer waits while the queue is full, the consumer waits for an item
// until a deadline or until another thread wakes it. Each producer takes a ticket, which names its
// slot; a counting semaphore of free slots keeps a producer from reaching a slot before the
// consumer has emptied it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "platform/semaphore.hpp"

namespace kw {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity)
      : capacity_(capacity),
        slots_(std::make_unique<Slot[]>(capacity)),
        free_(static_cast<std::uint32_t>(capacity)) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the queue is full.
  void push(T value) {
    free_.acquire();
    Slot& slot = slots_[tail_.fetch_add(1, std::memory_order_relaxed) % capacity_];
    // Empty by now (the free count says so); the load orders this write after the consumer's.
    while (slot.full.load(std::memory_order_acquire)) std::this_thread::yield();
    slot.value.emplace(std::move(value));
    slot.full.store(true, std::memory_order_release);
    items_.release();
  }

  // The oldest item, or none when none came before `deadline` or wake() came first. Consumer
  // only.
  std::optional<T> pop_until(std::chrono::steady_clock::time_point deadline) {
    if (!items_.try_acquire_until(deadline)) return std::nullopt;
    return take();
  }

  // Waits for the next item; none after a wake(), or once close() has been called and every item
  // is taken. Consumer only.
  std::optional<T> pop() {
    items_.acquire();
    return take();
  }

  // Whether every item pushed, or being pushed, has been taken. Consumer only.
  bool empty() const { return head_ == tail_.load(std::memory_order_relaxed); }

  // Whether close() has been called and every item is taken. Consumer only.
  bool finished() const {
    return closed_.load(std::memory_order_acquire) &&
           head_ == tail_.load(std::memory_order_relaxed);
  }

  // Has the consumer's wait return now (or its next one). Any thread.
  void wake() {
    wakes_.fetch_add(1);
    items_.release();
  }

  // Wakes the consumer for the end: call once no producer pushes any more.
  void close() {
    closed_.store(true, std::memory_order_release);
    items_.release();
  }

 private:
  struct Slot {
    std::atomic<bool> full{false};
    std::optional<T> value;
  };

  std::optional<T> take() {
    // The count of items includes close()'s wake-up: once closed with every ticket taken, there
    // is nothing left.
    // Each wake-up and close() adds a count of its own; which count wakes the consumer does not
    // matter, so that a wake-up is spent here and the item stays for the next count.
    if (finished()) return std::nullopt;
    for (std::uint32_t wakes = wakes_.load(); wakes > 0;)
      if (wakes_.compare_exchange_weak(wakes, wakes - 1)) return std::nullopt;
    Slot& slot = slots_[head_++ % capacity_];
    // A later producer's release can wake the consumer before an earlier one has filled its
    // slot: that takes a few instructions, waited out here.
    while (!slot.full.load(std::memory_order_acquire)) std::this_thread::yield();
    std::optional<T> value = std::move(slot.value);
    slot.value.reset();
    slot.full.store(false, std::memory_order_release);
    free_.release();
    return value;
  }

  const std::size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::uint64_t> tail_{0};
  std::uint64_t head_ = 0;  // the consumer's own
  std::atomic<bool> closed_{false};
  std::atomic<std::uint32_t> wakes_{0};
  platform::Semaphore free_;
  platform::Semaphore items_;
};

}  // namespace kw
