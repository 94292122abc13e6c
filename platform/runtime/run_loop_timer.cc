#include "platform/runtime/run_loop_timer.h"

#include "platform/runtime/main_loop.h"

namespace plat::rt {

RunLoopTimer::RunLoopTimer(double intervalSeconds, bool repeats, std::function<void()> fn)
    : interval_(intervalSeconds > 0 ? intervalSeconds : 0), repeats_(repeats) {
  auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(interval_));
  // A repeating timer of interval 0 would spin the main loop: give it 0.1 ms.
  if (repeats && interval.count() == 0) interval = std::chrono::microseconds(100);
  timer_ = TimerSource(mainQueue(), interval, repeats ? interval : std::chrono::nanoseconds(0),
                       std::chrono::nanoseconds(0), std::move(fn));
  timer_.resume();
}

RunLoopTimer::~RunLoopTimer() { timer_.cancel(); }

void RunLoopTimer::invalidate() { timer_.cancel(); }

bool RunLoopTimer::isValid() const {
  return timer_ && !timer_.isCancelled() && (repeats_ || timer_.fireCount() == 0);
}

}  // namespace plat::rt
