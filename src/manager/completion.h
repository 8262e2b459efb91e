#pragma once
// The result of blocking work done on a helper thread, shared between that thread and whoever
// waits for it. The waiter may give up (a deadline passed, its session ended): the state is
// shared, so the helper thread finishes into it harmlessly and nobody hears of it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorlane::manager {

template <class T>
class Completion {
 public:
  // Stores the result, wakes blocking waiters and calls the subscribed notification once.
  void set(T value) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
      notify = std::exchange(notify_, nullptr);
      ready_.notify_all();
      // Called under the lock, so that `unsubscribe` returning means it will not be called.
      if (notify) notify();
    }
  }

  // Calls `notify` (on the setting thread) when the result arrives; false when it is there
  // already, and then `notify` is not called.
  bool subscribe(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    notify_ = std::move(notify);
    return true;
  }

  // After this returns the notification is never called.
  void unsubscribe() {
    std::lock_guard lock(mutex_);
    notify_ = nullptr;
  }

  // The result, once set (moved out: take it once).
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

  // Blocks until the result is there or `deadline` passes.
  std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return value_.has_value(); });
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
  std::function<void()> notify_;
};

template <class T>
using SharedCompletion = std::shared_ptr<Completion<T>>;

}  // namespace quorlane::manager
