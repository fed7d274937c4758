// Worker -> UI queues: one producer, one consumer, unbounded, never blocking on send.
// Dropping the Receiver makes later sends fail; the worker then discards its message and goes on.
#pragma once

#include <readerwriterqueue/readerwriterqueue.h>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace kw {

template <class T>
struct ChannelState {
  moodycamel::ReaderWriterQueue<T> queue{16};
  std::atomic<bool> receiver_alive{true};
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  // False when the receiving end is gone; the message is then discarded.
  // Built in place in the queue's slot from what is given (a T or one of its alternatives).
  template <class U>
  bool send(U&& message) const {
    if (!state_->receiver_alive.load(std::memory_order_acquire)) return false;
    return state_->queue.emplace(std::forward<U>(message));
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Takes one message if one is there; never waits.
  std::optional<T> try_receive() {
    // Moved straight out of the queue's slot: no default-constructed message in between.
    T* front = state_->queue.peek();
    if (front == nullptr) return std::nullopt;
    std::optional<T> message(std::move(*front));
    state_->queue.pop();
    return message;
  }

 private:
  void close() {
    if (state_) state_->receiver_alive.store(false, std::memory_order_release);
  }
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kw
