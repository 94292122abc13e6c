#pragma once

// The encoders' synthetic presentation clock. Presentation times follow the
// submission times, but each step is held between 1 ms and 50 ms, so a stall
// or a clock that goes backwards never hands the rate control a zero, a
// negative or a huge frame duration. The first frame lasts 1/60 s and
// therefore has presentation time 16,666,667 ns, not 0.
//
//   PtsClock clock;
//   auto [pts, duration] = clock.next(hostNs(now()));  // shared by all stripes
//
// A plain value, one per pipeline; its owner's queue is the only one that
// calls next().

#include <cstdint>

#include "platform/clock/time_value.h"

namespace pelio {

struct PtsClock {
  int64_t ns = 0;         // presentation time of the last frame since the clock started
  uint64_t lastWall = 0;  // host ns given to the last next(); 0 before the first

  struct Times {
    plat::clock::TimeValue pts, duration;  // both at time scale 1,000,000,000
  };
  // Advances the clock for a frame submitted at host time wallNs.
  Times next(uint64_t wallNs);
};

}  // namespace pelio
