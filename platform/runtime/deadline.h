#pragma once

// Turning a timeout in seconds into a CLOCK_MONOTONIC deadline. Negative and
// NaN timeouts mean "now"; huge ones are capped, because converting them to
// integer nanoseconds would overflow.

#include <chrono>

namespace plat::rt {

inline std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
  if (!(seconds > 0)) return std::chrono::steady_clock::now();
  if (seconds > 1e9) seconds = 1e9;  // about 31 years
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace plat::rt
