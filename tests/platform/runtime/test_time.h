#pragma once

// Small timing helpers for the runtime tests.

#include <chrono>

namespace plat::rt::test {

using SteadyClock = std::chrono::steady_clock;

inline double secondsSince(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

inline double msSince(SteadyClock::time_point t) { return secondsSince(t) * 1000.0; }

}  // namespace plat::rt::test
