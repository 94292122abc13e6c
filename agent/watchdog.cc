/*
 * Runs a one-shot timer whose expiry logs a line and exits the process; the armed delay and the
 * logged figure pass through the same clamp, so they agree.
 */
#include "agent/watchdog.h"

#include <chrono>
#include <cmath>

#include "agent/exit.h"
#include "agent/log.h"
#include "platform/runtime/global_queue.h"

namespace pelio {

namespace {

// A billion seconds is 1e18 ns, which still fits the signed 64-bit nanosecond count made from it.
constexpr double kLongest = 1e9;

double bounded(double seconds) {
  // Written as a negation so that NaN, for which `seconds > 0` is false, also becomes 0.
  if (!(seconds > 0)) return 0;
  return seconds > kLongest ? kLongest : seconds;
}

}  // namespace

std::string Watchdog::expiryLine(double seconds, const std::string& what) {
  // The cast drops the fraction: 2.9 reads as 2.
  return "WATCHDOG: " + what + " exceeded " + std::to_string(static_cast<int64_t>(bounded(seconds))) +
         " s, exiting so the virtual display is torn down";
}

Watchdog::Watchdog(double seconds, std::string what) {
  auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(bounded(seconds)));
  t_ = plat::rt::TimerSource(plat::rt::globalQueue(plat::rt::Qos::defaultQos), delay, std::chrono::nanoseconds(0),
                             std::chrono::nanoseconds(0), [seconds, what = std::move(what)] {
                               log(expiryLine(seconds, what));
                               exitCaptureAgent(kWatchdogExitStatus);
                             });
  t_.resume();
}

Watchdog::~Watchdog() { t_.cancel(); }

void Watchdog::cancel() { t_.cancel(); }

}  // namespace pelio
