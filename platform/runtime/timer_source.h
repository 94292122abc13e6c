#pragma once

// A timer source: posts its handler as a block onto a queue at start, then
// every interval (0 = one-shot). One timer thread serves every timer of the
// process from a min-heap on CLOCK_MONOTONIC.
//
// Repeats keep the grid start + k·interval: a late or blocked handler does
// not shift later ticks, and ticks missed meanwhile are coalesced into one
// (at most one invocation is ever pending on the queue). Leeway is recorded
// and ignored.
//
// cancel() is race-free: once it returns, no invocation starts; one already
// running finishes (cancel does not wait for it, so it may be called from
// inside the handler). Dropping the last handle cancels.
//
//   rt::TimerSource t(queue, std::chrono::milliseconds(250),
//                     std::chrono::milliseconds(250), std::chrono::milliseconds(1),
//                     [] { ... });
//   t.resume();
//
// Copies of a handle share one timer. Thread-safe.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/runtime/queue.h"

namespace plat::rt {

class TimerSource {
 public:
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

  TimerSource() = default;  // an empty handle; calls on it do nothing

  // First fire at `start` (a past time fires at once), then every interval.
  TimerSource(Queue queue, Clock::time_point start, std::chrono::nanoseconds interval,
              std::chrono::nanoseconds leeway, std::function<void()> handler);
  // First fire `delay` from now.
  TimerSource(Queue queue, std::chrono::nanoseconds delay, std::chrono::nanoseconds interval,
              std::chrono::nanoseconds leeway, std::function<void()> handler);

  // Arms the timer; the handler cannot run before this. Once only; later
  // calls, and calls after cancel(), do nothing.
  void resume() const;

  // Replaces the handler; invocations that start afterwards use the new one.
  void setHandler(std::function<void()> handler) const;

  void cancel() const;
  bool isCancelled() const;

  // Invocations started so far (test control).
  uint64_t fireCount() const;

  std::chrono::nanoseconds leeway() const;

  explicit operator bool() const { return owner_ != nullptr; }

  class Impl;

 private:
  struct Owner;  // cancels on destruction
  std::shared_ptr<Owner> owner_;
};

}  // namespace plat::rt
