#pragma once

// Timing helpers of the tests: how long since a moment, and a bounded wait
// for a condition that another thread or process makes true.

#include <chrono>
#include <functional>
#include <thread>

namespace pelio::test {

using SteadyClock = std::chrono::steady_clock;

inline double secondsSince(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// Polls `pred` every 5 ms until it holds (true) or `seconds` pass (false).
inline bool eventually(const std::function<bool()>& pred, double seconds = 3.0) {
  auto start = SteadyClock::now();
  while (!pred()) {
    if (secondsSince(start) > seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace pelio::test
