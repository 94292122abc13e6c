#pragma once

// Host time: ticks of the machine's monotonic counter and the timebase that
// turns them into nanoseconds (ns = ticks × numer / denom). All timing in the
// agent is in ticks or host nanoseconds; wall-clock time only stamps logs and
// measures a command's elapsed seconds.

#include <cstdint>

namespace pelio {

struct Timebase {
  uint32_t numer = 1;
  uint32_t denom = 1;
};

// The host timebase, read from the clock once (safely against concurrent
// first uses) and never changed afterwards.
const Timebase& kTimebase();

// The current host tick count.
uint64_t now();

// t × numer ÷ denom in doubles, multiplying first.
double ticksToNs(uint64_t t);
// Exact nanoseconds: (t ÷ denom) × numer + ((t mod denom) × numer) ÷ denom,
// truncating. Beyond 64 bits the result saturates at UINT64_MAX.
uint64_t hostNs(uint64_t t);
// s × 1e9 × denom ÷ numer in doubles, truncated toward zero. Negative
// durations and NaN give 0; durations past the 64-bit range saturate.
uint64_t secondsToTicks(double s);

// The same arithmetic under a given timebase (a denom of 0 gives 0).
double ticksToNs(uint64_t t, Timebase tb);
uint64_t hostNs(uint64_t t, Timebase tb);
uint64_t secondsToTicks(double s, Timebase tb);

// Suspends the calling task for s seconds (clamped as secondsToTicks is);
// the task's cancellation ends it early and silently.
void sleepSeconds(double s);

}  // namespace pelio
