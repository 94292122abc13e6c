#pragma once

// Arithmetic the capture monitor's files share: host-ns sums that saturate
// instead of wrapping (settings may be large), seconds turned into ns, the
// signed millisecond difference, and the wall-clock second of a host time.

#include <cmath>
#include <cstdint>
#include <limits>

namespace pelio::monitor_detail {

inline constexpr uint64_t kNsPerS = 1'000'000'000;
inline constexpr uint64_t kNsPerMs = 1'000'000;

// seconds × 1e9 as unsigned 64-bit: 0 for NaN and non-positive values,
// the largest value beyond the range (a plain conversion would be undefined).
inline uint64_t secondsToNs(double seconds) {
  if (!(seconds > 0)) return 0;
  const double ns = seconds * 1e9;
  if (ns >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ns);
}
inline uint64_t plus(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}
inline uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
// (later − earlier) as a signed count of ns, in milliseconds.
inline double msBetween(uint64_t later, uint64_t earlier) {
  return static_cast<double>(static_cast<int64_t>(later - earlier)) / 1e6;
}
// floor(n / d) for a positive d.
inline int64_t floorDiv(int64_t n, int64_t d) {
  const int64_t q = n / d;
  return (n % d != 0 && n < 0) ? q - 1 : q;
}

}  // namespace pelio::monitor_detail
