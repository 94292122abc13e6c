/*
 * Derives host ticks from CLOCK_MONOTONIC in integer arithmetic. A reading is the real clock, or
 * the frozen time under a ManualTime, plus the test advance; now() adds the origin and scales by
 * the timebase. The first use settles the timebase from an override, the environment or 1/1, so an
 * override has to come before it. Once it is settled, readings take no mutex.
 */
#include "platform/clock/clock.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace plat::clock {
namespace {

// ticks × numer overflows 64 bits with 125/3 long before ticks do.
__extension__ typedef unsigned __int128 u128;

// The timebase is fixed by the first reading; until then an override may
// replace it. `fixed` is set once under `mutex`; after that `tb` is read
// without the lock through the acquire on `fixed`.
struct TimebaseState {
  std::mutex mutex;
  std::atomic<bool> fixed{false};
  bool overridden = false;  // guarded by mutex
  Timebase tb;              // written under mutex before fixed is set
};

TimebaseState& state() {
  static TimebaseState* s = new TimebaseState;  // never destroyed: read during exit
  return *s;
}

// Added to real and frozen readings alike and never taken back, so time advanced inside a
// ManualTime still counts after it ends. Resetting it would make readings fall.
std::atomic<uint64_t> advanced{0};

// Manual scopes: while manualDepth > 0 readings are frozenNs + advanced.
// manualMutex orders scope changes; readers use the atomics only.
std::atomic<int> manualDepth{0};
std::atomic<uint64_t> frozenNs{0};
std::mutex& manualMutex() {
  static auto* m = new std::mutex;  // never destroyed
  return *m;
}

uint64_t realMonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A plain cast would wrap a huge result to a small one, and time would seem to jump back.
uint64_t saturate(u128 v) {
  constexpr auto kMax = std::numeric_limits<uint64_t>::max();
  return v > kMax ? kMax : static_cast<uint64_t>(v);
}

Timebase fixedTimebase() {
  TimebaseState& s = state();
  if (s.fixed.load(std::memory_order_acquire)) return s.tb;
  std::lock_guard lock(s.mutex);
  // Checked again because another thread may have fixed the timebase while this one waited for the
  // mutex.
  if (!s.fixed.load(std::memory_order_relaxed)) {
    if (!s.overridden) {
      Timebase tb;
      // With an override in place the variable is not even read; an empty one counts as unset and
      // gives no message.
      if (const char* env = std::getenv("PLAT_TIMEBASE"); env != nullptr && *env != '\0') {
        if (!parseTimebase(env, tb)) {
          std::fprintf(stderr, "PLAT_TIMEBASE \"%s\" is not N/D; using 1/1\n", env);
          tb = Timebase{};
        }
      }
      s.tb = tb;
    }
    // Stored last: a thread that sees it set reads tb without the mutex.
    s.fixed.store(true, std::memory_order_release);
  }
  return s.tb;
}

}  // namespace

bool parseTimebase(const char* text, Timebase& out) {
  if (text == nullptr) return false;
  uint64_t parts[2] = {0, 0};
  int part = 0;
  bool digits = false;
  for (const char* p = text;; ++p) {
    if (*p >= '0' && *p <= '9') {
      parts[part] = parts[part] * 10 + static_cast<uint64_t>(*p - '0');
      // Checked after each digit, so a part is below 2^32 before the next multiplication and
      // cannot overflow 64 bits.
      if (parts[part] > std::numeric_limits<uint32_t>::max()) return false;
      digits = true;
    } else if (*p == '/' && part == 0 && digits) {
      part = 1;
      // The second part needs a digit of its own, so "125/" fails at the end of the text.
      digits = false;
    } else if (*p == '\0' && part == 1 && digits) {
      break;
    } else {
      return false;
    }
  }
  if (parts[0] == 0 || parts[1] == 0) return false;
  out = Timebase{static_cast<uint32_t>(parts[0]), static_cast<uint32_t>(parts[1])};
  return true;
}

void overrideTimebase(Timebase tb) {
  TimebaseState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.fixed.load(std::memory_order_relaxed)) {
    std::fprintf(stderr, "plat::clock::overrideTimebase after the first reading\n");
    std::abort();
  }
  if (tb.numer == 0 || tb.denom == 0) {
    std::fprintf(stderr, "plat::clock::overrideTimebase with a zero part\n");
    std::abort();
  }
  s.tb = tb;
  s.overridden = true;
}

Timebase timebase() { return fixedTimebase(); }

uint64_t monotonicNs() {
  // The acquire pairs with the release in ManualTime's constructor: a reader that sees its depth
  // also sees the frozen time stored before it.
  uint64_t base = manualDepth.load(std::memory_order_acquire) > 0 ? frozenNs.load(std::memory_order_relaxed)
                                                                   : realMonotonicNs();
  return base + advanced.load(std::memory_order_relaxed);
}

ManualTime::ManualTime() {
  std::lock_guard lock(manualMutex());
  // Only the outermost scope freezes the time; a nested one keeps it. The advance is left out here
  // because monotonicNs() adds it to every reading.
  if (manualDepth.load(std::memory_order_relaxed) == 0) frozenNs.store(realMonotonicNs(), std::memory_order_relaxed);
  manualDepth.fetch_add(1, std::memory_order_release);
}

ManualTime::~ManualTime() {
  std::lock_guard lock(manualMutex());
  manualDepth.fetch_sub(1, std::memory_order_release);
}

void advance(uint64_t ns) { advanced.fetch_add(ns, std::memory_order_relaxed); }

uint64_t originNs() { return kOriginNs; }

uint64_t nsToTicks(uint64_t ns, Timebase tb) {
  if (tb.numer == 0) return std::numeric_limits<uint64_t>::max();
  // Multiplies before dividing to keep precision: at 125/3, 1000 ns give 24 ticks. Truncation can
  // lose a tick on the way back: 1 tick is 41 ns, and 41 ns are 0 ticks.
  return saturate(static_cast<u128>(ns) * tb.denom / tb.numer);
}

uint64_t ticksToNs(uint64_t ticks, Timebase tb) {
  if (tb.denom == 0) return std::numeric_limits<uint64_t>::max();
  return saturate(static_cast<u128>(ticks) * tb.numer / tb.denom);
}

uint64_t nsToTicks(uint64_t ns) { return nsToTicks(ns, fixedTimebase()); }
uint64_t ticksToNs(uint64_t ticks) { return ticksToNs(ticks, fixedTimebase()); }

uint64_t now() {
  Timebase tb = fixedTimebase();
  // The origin is added in 128 bits, so the sum cannot wrap. At 125/3 it alone is worth
  // 26388279066 ticks, so subtracting 20 seconds (480000000 ticks) stays above zero.
  return saturate((static_cast<u128>(monotonicNs()) + kOriginNs) * tb.denom / tb.numer);
}

TimeValue hostTime() {
  // Goes through ticks, so the result has tick resolution and matches what ticksToNs() gives for
  // the same reading.
  uint64_t ns = ticksToNs(now());
  // TimeValue is given a signed count here; a larger value would turn negative in the cast.
  if (ns > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    ns = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  return TimeValue::make(static_cast<int64_t>(ns), kNanosecondTimescale);
}

}  // namespace plat::clock
