/*
 * Blocks the two stop signals, then uses the wait for them as the sleep between frames. Once one
 * is collected, further sleeps return false at once until resume().
 */
#include "peers/drawer/stop_signals.h"

#include <cerrno>
#include <csignal>
#include <ctime>

namespace pelio::peers {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool StopSignals::sleepUntil(std::chrono::steady_clock::time_point until) {
  sigset_t set = stopSet();
  while (!stopped_) {
    auto left = until - std::chrono::steady_clock::now();
    // A deadline already past becomes a zero wait, which still collects a pending signal; a
    // negative timespec would be invalid.
    if (left < std::chrono::steady_clock::duration::zero()) left = {};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // 1.5 s becomes 1 s and 500,000,000 ns.
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    int got = sigtimedwait(&set, nullptr, &ts);
    if (got > 0) {
      stopped_ = true;
      signal_ = got;
    } else if (errno == EAGAIN) {
      return true;  // the time came with no signal
    }
    // EINTR: another signal's handler ran; sleep on for what is left.
  }
  return false;
}

}  // namespace pelio::peers
