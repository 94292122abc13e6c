#pragma once

// Guards a running viewer session against a capture that stopped without
// a word: the pipeline marks a liveness clock on every sample and every
// heartbeat second; when the clock has not moved for the idle limit, the
// watchdog sets `expired`, arms a 2 s emergency deadline and puts the
// desktop back through the owner's restore callback. It checks on a queue of
// its own ("session.safety"), so it fires even while the session's task or
// the pipeline's queue is stuck. It never ends the session itself.
//
//   auto guard = SessionWatchdog::make(pipeline->liveness(), SessionWatchdog::idleSeconds,
//                                      [&] { restoreSaved(); });
//   if (guard->expired().isSet()) { ... end with "session_stalled" ... }
//   guard->cancel();
//
// Threads: the checks and the restore callback run on its queue; expired()
// and cancel() from any thread. The timer holds the object only weakly.
// Destruction: cancels the timer and disarms an emergency deadline.

#include <functional>
#include <memory>
#include <mutex>

#include "agent/flag.h"
#include "agent/watchdog.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/timer_source.h"
#include "stream/session_progress.h"

namespace pelio {

class SessionWatchdog : public std::enable_shared_from_this<SessionWatchdog> {
 public:
  static constexpr double idleSeconds = 15.0;
  static constexpr double kCheckSeconds = 0.25;
  static constexpr double kEmergencySeconds = 2.0;

  // Watching from now: the first check one idle limit from now, then every
  // 250 ms.
  static std::shared_ptr<SessionWatchdog> make(std::shared_ptr<SessionProgress> progress,
                                               double seconds = idleSeconds,
                                               std::function<void()> restore = {});
  ~SessionWatchdog();
  SessionWatchdog(const SessionWatchdog&) = delete;
  SessionWatchdog& operator=(const SessionWatchdog&) = delete;

  // No check runs afterwards; `expired` and an armed emergency stay.
  void cancel();
  const Flag& expired() const { return expired_; }

 private:
  SessionWatchdog() = default;
  void check(const std::shared_ptr<SessionProgress>& progress, double seconds, const std::function<void()>& restore);

  Flag expired_;
  plat::rt::Queue queue_;  // "session.safety", user-initiated
  plat::rt::TimerSource timer_;
  std::mutex emergencyLock_;
  std::unique_ptr<Watchdog> emergency_;  // guarded by emergencyLock_
};

inline constexpr char kSessionWatchdogEmergency[] = "session watchdog restoration/teardown";

}  // namespace pelio
