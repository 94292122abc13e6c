#pragma once

// Awaiting a completion that another queue delivers: the waiter blocks on
// its own thread with a deadline, never on the delivering queue. Copies
// share one state, so a late delivery after a timed-out wait is harmless.
//
//   rt::Promise<int> p;
//   queue.async([p] { p.fulfill(42); });
//   std::optional<int> v = p.wait(0.2);
//
// Thread-safe: one mutex guards the value.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/deadline.h"

namespace plat::rt {

template <class T>
class Promise {
 public:
  Promise() : state_(std::make_shared<State>()) {}

  // The first value wins; false for later ones.
  bool fulfill(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value) return false;
      state_->value.emplace(std::move(value));
    }
    state_->cv.notify_all();
    return true;
  }

  // A copy of the value once there, waiting at most `seconds`.
  std::optional<T> wait(double seconds) const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_until(lock, deadlineAfter(seconds),
                          [&] { return state_->value.has_value(); });
    return state_->value;
  }

  // Waits without a deadline: only where the deliverer is known to answer.
  T wait() const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->value.has_value(); });
    return *state_->value;
  }

  bool isFulfilled() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;  // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

// A countdown latch with a deadline: the void form of Promise.
class Latch {
 public:
  explicit Latch(int64_t count = 1) : state_(std::make_shared<State>()) { state_->count = count; }

  void countDown() const {
    bool open;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->count > 0) --state_->count;
      open = state_->count == 0;
    }
    if (open) state_->cv.notify_all();
  }

  // True when the count reached 0 within `seconds`.
  bool wait(double seconds) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_until(lock, deadlineAfter(seconds),
                                 [&] { return state_->count == 0; });
  }

  void wait() const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->count == 0; });
  }

  bool isOpen() const {
    std::lock_guard lock(state_->mutex);
    return state_->count == 0;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    int64_t count = 0;  // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

}  // namespace plat::rt
