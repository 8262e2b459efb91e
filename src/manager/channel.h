#pragma once
// A first-in-first-out queue between threads with one receiving end. With a capacity, a send
// waits for room; without one it never waits. Each end tells when the other is gone: the
// receiver sees the queue end once every sender is dropped and the queue is drained, a sender
// is refused once the receiver is dropped.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorlane::manager {

template <class T>
class Channel {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> items;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t senders = 0;
    bool receiver = true;
  };

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (the item is dropped). Waits while the queue is full.
    bool send(T item) {
      if (!state_) return false;
      std::unique_lock lock(state_->mutex);
      state_->writable.wait(lock, [&] {
        return !state_->receiver || state_->capacity == 0 ||
               state_->items.size() < state_->capacity;
      });
      if (!state_->receiver) return false;
      state_->items.push_back(std::move(item));
      state_->readable.notify_one();
      return true;
    }

    bool receiver_alive() const {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      return state_->receiver;
    }

    void reset() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->readable.notify_all();
      }
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { reset(); }

    // The next item; nothing once the queue is drained and every sender is gone.
    std::optional<T> receive() {
      std::unique_lock lock(state_->mutex);
      state_->readable.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
      return pop();
    }

    // As `receive`, giving up at `deadline` (nothing then, and `timed_out` is set).
    template <class TimePoint>
    std::optional<T> receive_until(TimePoint deadline, bool* timed_out = nullptr) {
      std::unique_lock lock(state_->mutex);
      bool ready = state_->readable.wait_until(
          lock, deadline, [&] { return !state_->items.empty() || state_->senders == 0; });
      if (timed_out) *timed_out = !ready;
      return pop();
    }

    // Waits until an item is there or the queue has ended, taking nothing; false at `deadline`.
    template <class TimePoint>
    bool wait_until(TimePoint deadline) const {
      std::unique_lock lock(state_->mutex);
      return state_->readable.wait_until(
          lock, deadline, [&] { return !state_->items.empty() || state_->senders == 0; });
    }

    // The next item when one is there now, without waiting; `ended` is set once the queue is
    // drained and every sender is gone (or this end was released).
    std::optional<T> try_receive(bool& ended) {
      ended = true;
      if (!state_) return std::nullopt;
      std::lock_guard lock(state_->mutex);
      ended = state_->items.empty() && state_->senders == 0;
      return pop();
    }

    // Drained, and every sender is gone.
    bool ended() const {
      std::lock_guard lock(state_->mutex);
      return state_->items.empty() && state_->senders == 0;
    }

    std::size_t pending() const {
      std::lock_guard lock(state_->mutex);
      return state_->items.size();
    }

    void reset() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver = false;
        state_->items.clear();
        state_->writable.notify_all();
      }
      state_.reset();
    }

   private:
    std::optional<T> pop() {
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      state_->writable.notify_one();
      return item;
    }
    std::shared_ptr<State> state_;
  };

  // A new queue; `capacity` 0 means unbounded.
  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto state = std::make_shared<State>();
    state->capacity = capacity;
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace quorlane::manager
