#pragma once

// A run-loop timer on the main loop: fn runs on the main thread every
// interval (or once), the first time one interval after construction. It is
// scheduled at construction; destroying it or invalidate() stops it with the
// same race-free rule as TimerSource::cancel.
//
//   rt::RunLoopTimer poll(0.1, true, [weak] { ... });
//
// Main-thread objects; invalidate() may be called from any thread.

#include <functional>

#include "platform/runtime/timer_source.h"

namespace plat::rt {

class RunLoopTimer {
 public:
  RunLoopTimer(double intervalSeconds, bool repeats, std::function<void()> fn);
  ~RunLoopTimer();
  RunLoopTimer(RunLoopTimer&&) noexcept = default;
  RunLoopTimer& operator=(RunLoopTimer&&) noexcept = default;
  RunLoopTimer(const RunLoopTimer&) = delete;
  RunLoopTimer& operator=(const RunLoopTimer&) = delete;

  void invalidate();
  // False once invalidated, and for a one-shot timer once it has fired.
  bool isValid() const;
  double interval() const { return interval_; }

 private:
  double interval_ = 0;
  bool repeats_ = false;
  TimerSource timer_;
};

}  // namespace plat::rt
