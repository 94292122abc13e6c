/*
 * Converts between host ticks and nanoseconds or seconds, and suspends tasks. The one-argument
 * forms pass the cached kTimebase() to the two-argument forms, which do the arithmetic.
 */
#include "agent/time_base.h"

#include <cmath>
#include <limits>

#include "platform/clock/clock.h"
#include "platform/runtime/task.h"

namespace pelio {

namespace {

uint64_t saturate(double v) {
  if (!(v > 0)) return 0;  // negative, zero and NaN
  // The bound is 2^64, the first double too large for uint64_t; casting it or anything above would
  // be undefined.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace

const Timebase& kTimebase() {
  static const Timebase tb = [] {
    auto t = plat::clock::timebase();
    return Timebase{t.numer, t.denom};
  }();
  return tb;
}

uint64_t now() { return plat::clock::now(); }

double ticksToNs(uint64_t t, Timebase tb) {
  if (tb.denom == 0) return 0;
  return static_cast<double>(t) * static_cast<double>(tb.numer) / static_cast<double>(tb.denom);
}

uint64_t hostNs(uint64_t t, Timebase tb) {
  if (tb.denom == 0) return 0;
  // (t mod denom) × numer < 2^64 because both factors are below 2^32.
  uint64_t part = (t % tb.denom) * tb.numer / tb.denom;
  // Dividing before multiplying keeps the product small: 10 ticks at 125/3 give 3 × 125 = 375 plus
  // a part of 41, so 416.
  uint64_t whole = 0, sum = 0;
  if (__builtin_mul_overflow(t / tb.denom, uint64_t{tb.numer}, &whole) || __builtin_add_overflow(whole, part, &sum))
    return std::numeric_limits<uint64_t>::max();
  return sum;
}

uint64_t secondsToTicks(double s, Timebase tb) {
  if (tb.numer == 0) return 0;
  // At 125/3, one second is 1e9 × 3 / 125 = 24,000,000 ticks.
  return saturate(s * 1'000'000'000.0 * static_cast<double>(tb.denom) / static_cast<double>(tb.numer));
}

double ticksToNs(uint64_t t) { return ticksToNs(t, kTimebase()); }
uint64_t hostNs(uint64_t t) { return hostNs(t, kTimebase()); }
uint64_t secondsToTicks(double s) { return secondsToTicks(s, kTimebase()); }

void sleepSeconds(double s) {
  // Going through whole nanoseconds turns NaN and negative durations into 0 and makes infinity
  // finite.
  double clamped = static_cast<double>(saturate(s * 1'000'000'000.0)) / 1e9;
  plat::rt::Task::sleepFor(clamped);
}

}  // namespace pelio
