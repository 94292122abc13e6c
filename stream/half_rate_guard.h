#pragma once

// Detects a capture stream that delivers only every other display refresh
// (a new picture and an idle sample in strict turns at a regular display
// step) and decides when the pipeline should restart the stream: at most
// once per cooldown, up to maxAttempts restarts in a burst of decisions,
// then a back-off of 30 s that doubles up to 600 s (reset after 60 s of
// quiet).
//
//   HalfRateGuard guard;
//   guard.periodNs = 1e9 / refreshHz;
//   auto seen = guard.observe(status, arrivalNs, displayNs);
//   if (seen.fire) restart();   // seen.info goes into the guard events
//
// A plain value owned by the pipeline and used on its queue only.

#include <cstdint>
#include <vector>

#include "platform/core/value.h"

namespace pelio {

struct HalfRateGuard {
  int64_t window = 16;              // samples examined; at least 2
  double periodNs = 1e9 / 120;      // expected display-time step
  bool latency = true;              // apply the arrival latency test
  double lateMs = -5.2;             // fire only when the median latency is above this
  uint64_t cooldownNs = 300'000'000;
  uint64_t burstNs = 2'000'000'000;
  int64_t maxAttempts = 6;
  std::vector<int8_t> st;           // statuses of the window
  std::vector<uint64_t> arr;        // arrival times, host ns
  std::vector<uint64_t> disp;       // display times, host ns (0: none)
  uint64_t lastFire = 0;            // arrival of the last decision; 0 before the first
  int64_t attempts = 0;
  uint64_t backoffUntil = 0;
  double backoffS = 0;
  int64_t fires = 0;
  int64_t suppressed = 0;
  int64_t backoffs = 0;

  struct Observation {
    bool fire = false;
    plat::Dict info;  // "arrivalMinusDisplayMs", "window", and "attempt" or "backoffS"
  };
  Observation observe(int8_t status, uint64_t arrival, uint64_t displayTime);
};

}  // namespace pelio
