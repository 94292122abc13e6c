#pragma once

// Internal to the runtime: the state of one timer and the timer thread that
// serves all of them.
//
// Impl::mutex_ guards every field of a timer. The timer thread only decides
// when to post; whether an invocation starts is decided under the timer's
// mutex at the start of the posted block, which is what makes cancel()
// race-free.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/runtime/timer_source.h"

namespace plat::rt {

class TimerSource::Impl : public std::enable_shared_from_this<TimerSource::Impl> {
 public:
  Impl(Queue queue, int64_t startNs, int64_t intervalNs, std::chrono::nanoseconds leeway,
       std::function<void()> handler);

  void resume();
  void cancel();
  bool isCancelled() const;
  void setHandler(std::function<void()> handler);
  uint64_t fireCount() const;
  std::chrono::nanoseconds leeway() const { return leeway_; }

  // Timer thread: the deadline came. Returns the next deadline (steady ns),
  // or -1 when the timer is done.
  int64_t fire(int64_t nowNs);

 private:
  void invoke();

  const std::chrono::nanoseconds leeway_;
  mutable std::mutex mutex_;
  Queue queue_;                                    // reset by cancel
  std::shared_ptr<const std::function<void()>> handler_;  // reset by cancel
  const int64_t startNs_;
  const int64_t intervalNs_;  // 0: one-shot
  bool resumed_ = false;
  bool cancelled_ = false;
  bool posted_ = false;  // an invocation block is queued and has not started
  uint64_t fires_ = 0;
};

// The timer thread: one min-heap on CLOCK_MONOTONIC for the whole process.
void scheduleTimer(std::shared_ptr<TimerSource::Impl> timer, int64_t atNs);

// steady_clock (CLOCK_MONOTONIC) nanoseconds.
int64_t steadyNowNs();

// Posts fn onto queue after delay, as a normal block.
void postAfter(const Queue& queue, std::chrono::nanoseconds delay, Block fn);

}  // namespace plat::rt
