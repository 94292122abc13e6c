#pragma once

// The host tick counter: the stand-in for the machine's absolute time.
//
// Ticks travel between processes (shared memory, the desktop file), so every
// process computes them the same way:
//   ticks = (CLOCK_MONOTONIC ns + kOriginNs) × denom / numer
// in 128-bit arithmetic. The origin keeps ticks far from 0, because callers
// routinely compute "now minus 20 seconds". The timebase follows the original
// platform's convention: ns = ticks × numer / denom.
//
// The timebase is 1/1 unless PLAT_TIMEBASE ("125/3" gives 24 MHz ticks) or
// overrideTimebase() sets another before the first now(). It is fixed from
// then on; spawned children inherit PLAT_TIMEBASE through the environment.
//
// All functions are thread-safe.

#include <cstdint>

#include "platform/clock/time_value.h"

namespace plat::clock {

struct Timebase {
  uint32_t numer = 1;
  uint32_t denom = 1;
  friend bool operator==(const Timebase&, const Timebase&) = default;
};

// 2^40 ns (about 18 minutes): the same constant in every process.
constexpr uint64_t kOriginNs = uint64_t{1} << 40;

// The current host tick count. The first call fixes the timebase.
uint64_t now();

// The timebase in use (fixes it, like now()).
Timebase timebase();

// Sets the timebase before the first now()/timebase(); a later call, or a
// zero numer or denom, aborts the process with a message. Tests only.
void overrideTimebase(Timebase tb);

// Parses "N/D" with positive 32-bit decimal parts; false on anything else.
// A malformed PLAT_TIMEBASE is reported on stderr once and 1/1 is used.
bool parseTimebase(const char* text, Timebase& out);

// Host time in nanoseconds at timescale 1e9, derived from the same tick
// reading: ticksToNs(now()). Always valid.
TimeValue hostTime();

// The origin added to CLOCK_MONOTONIC, for peers that compare host ns with
// their own CLOCK_MONOTONIC readings.
uint64_t originNs();

// Conversions under the current timebase, exact in 128 bits (truncating);
// results beyond 64 bits saturate at UINT64_MAX.
uint64_t ticksToNs(uint64_t ticks);
uint64_t nsToTicks(uint64_t ns);

// Pure forms of the same arithmetic, for tests and for peers that carry a
// timebase of their own.
uint64_t ticksToNs(uint64_t ticks, Timebase tb);
uint64_t nsToTicks(uint64_t ns, Timebase tb);

// Raw CLOCK_MONOTONIC nanoseconds plus any test advance (no origin).
uint64_t monotonicNs();

// Test control: moves now(), hostTime() and monotonicNs() forward by ns
// (monotone: the offset only grows). Timers, sleeps and condition-variable
// waits keep real time; only readings shift.
void advance(uint64_t ns);

// Test control: while a ManualTime exists, readings stand still at the
// moment it was made and move only by advance(), so a rule such as "younger
// than 1500 ms" can be tested at 1499 and 1500 ms exactly. Readings stay
// monotone when it ends (they resume at real time, which is later). Timers
// and sleeps are not affected. Scopes may nest; the outermost freezes.
class ManualTime {
 public:
  ManualTime();
  ~ManualTime();
  ManualTime(const ManualTime&) = delete;
  ManualTime& operator=(const ManualTime&) = delete;
};

}  // namespace plat::clock
