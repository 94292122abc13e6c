#include "session/session_watchdog.h"

#include <chrono>
#include <string>

#include "agent/log.h"
#include "agent/number_text.h"
#include "agent/time_base.h"
#include "platform/runtime/serial_queue.h"

namespace pelio {

namespace {

// The timer takes a std::chrono duration, which a NaN or a huge limit would
// overflow; such limits wait no time (NaN, negative) or a billion seconds.
std::chrono::nanoseconds firstDelay(double seconds) {
  constexpr double kLongest = 1e9;
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds > kLongest ? kLongest : seconds));
}

}  // namespace

std::shared_ptr<SessionWatchdog> SessionWatchdog::make(std::shared_ptr<SessionProgress> progress, double seconds,
                                                       std::function<void()> restore) {
  // The constructor is private so that every watchdog is shared (the timer
  // refers to it weakly); a local class of this member may call it.
  struct Made : SessionWatchdog {};
  std::shared_ptr<SessionWatchdog> self = std::make_shared<Made>();
  self->queue_ = plat::rt::SerialQueue("session.safety", plat::rt::Qos::userInitiated);
  std::weak_ptr<SessionWatchdog> weak = self;
  self->timer_ = plat::rt::TimerSource(
      self->queue_, firstDelay(seconds), std::chrono::milliseconds(250), std::chrono::nanoseconds(0),
      [weak, progress = std::move(progress), seconds, restore = std::move(restore)] {
        if (auto watchdog = weak.lock()) watchdog->check(progress, seconds, restore);
      });
  self->timer_.resume();
  return self;
}

SessionWatchdog::~SessionWatchdog() {
  timer_.cancel();
  std::lock_guard g(emergencyLock_);
  if (emergency_) emergency_->cancel();
}

void SessionWatchdog::cancel() { timer_.cancel(); }

void SessionWatchdog::check(const std::shared_ptr<SessionProgress>& progress, double seconds,
                            const std::function<void()>& restore) {
  queue_.assertCurrent();
  if (!progress || expired_.isSet()) return;
  // `now` first, then the mark: a mark made in between is later than `now`
  // and means the capture is alive, not that a huge time has passed.
  uint64_t at = now();
  uint64_t last = progress->last();
  if (at < last || at - last < secondsToTicks(seconds)) return;

  expired_.set();
  {
    std::lock_guard g(emergencyLock_);
    emergency_ = std::make_unique<Watchdog>(kEmergencySeconds, kSessionWatchdogEmergency);
  }
  log("WATCHDOG: no capture callback or pipeline heartbeat for " + numberText(seconds) + " s; restoring desktop");
  if (restore) restore();
}

}  // namespace pelio
