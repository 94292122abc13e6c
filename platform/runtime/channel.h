#pragma once

// An unbounded channel, the stand-in for an asynchronous stream: producers
// yield without blocking, one or more consumers take items in order with
// next(), which blocks until an item arrives or the channel is finished and
// drained. Items yielded after finish() are dropped. Copies share one
// channel. Thread-safe: one mutex guards the items and the finished flag.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/deadline.h"

namespace plat::rt {

template <class T>
class Channel {
 public:
  Channel() : state_(std::make_shared<State>()) {}

  // False (and the item dropped) when the channel is finished.
  bool yield(T item) const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->finished) return false;
      state_->items.push_back(std::move(item));
    }
    state_->cv.notify_one();
    return true;
  }

  void finish() const {
    {
      std::lock_guard lock(state_->mutex);
      state_->finished = true;
    }
    state_->cv.notify_all();
  }

  // The next item; nullopt once finished and drained.
  std::optional<T> next() const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return !state_->items.empty() || state_->finished; });
    return popLocked();
  }

  // As next(), but nullopt also when the timeout passes first; isEnded()
  // tells the two apart.
  std::optional<T> next(double timeoutSeconds) const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_until(lock, deadlineAfter(timeoutSeconds),
                          [&] { return !state_->items.empty() || state_->finished; });
    return popLocked();
  }

  // Finished and drained.
  bool isEnded() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished && state_->items.empty();
  }

  size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> items;  // guarded by mutex
    bool finished = false;  // guarded by mutex
  };

  std::optional<T> popLocked() const {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }

  std::shared_ptr<State> state_;
};

}  // namespace plat::rt
