#pragma once

// A one-shot deadline over a step that might hang: unless cancelled, it logs
// "WATCHDOG: <what> exceeded <whole seconds> s, exiting so the virtual
// display is torn down" and ends the process with status 70 through
// exitCaptureAgent. Destroying it disarms it as cancel() does.
//
// Thread-safe: the timer is its only state, and TimerSource is thread-safe.

#include <string>

#include "platform/runtime/timer_source.h"

namespace pelio {

class Watchdog {
 public:
  // Armed `seconds` from now, on the global default queue, no leeway. NaN
  // and negative durations fire at once; durations past a billion seconds
  // are held at a billion.
  Watchdog(double seconds, std::string what);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The deadline never fires afterwards; again, or after expiry, no effect.
  void cancel();

  // The line the expiry logs.
  static std::string expiryLine(double seconds, const std::string& what);

 private:
  plat::rt::TimerSource t_;
};

inline constexpr int kWatchdogExitStatus = 70;

}  // namespace pelio
