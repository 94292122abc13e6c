#include "stream/pts_clock.h"

namespace pelio {

namespace {

constexpr int64_t kFirstDurationNs = 16'666'667;  // one frame at 60 Hz
constexpr int64_t kMinDurationNs = 1'000'000;
constexpr int64_t kMaxDurationNs = 50'000'000;

}  // namespace

PtsClock::Times PtsClock::next(uint64_t wallNs) {
  int64_t duration = kFirstDurationNs;
  if (lastWall != 0) {
    // Two's-complement difference: a wall time that went backwards gives a
    // negative step, which the floor below turns into 1 ms.
    auto step = static_cast<int64_t>(wallNs - lastWall);
    duration = step <= kMinDurationNs ? kMinDurationNs : (step > kMaxDurationNs ? kMaxDurationNs : step);
  }
  lastWall = wallNs;
  ns += duration;
  return {plat::clock::TimeValue::make(ns, plat::clock::kNanosecondTimescale),
          plat::clock::TimeValue::make(duration, plat::clock::kNanosecondTimescale)};
}

}  // namespace pelio
