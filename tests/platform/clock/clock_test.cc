/*
 * Checks clock arithmetic, timebase parsing and live readings, the last by bracketing them between
 * direct reads of CLOCK_MONOTONIC or by comparing differences. The timebase belongs to the whole
 * process and is fixed by the first reading, so tests that choose one do it in a child and report
 * through its exit status. Time moved by advance() is shared by the process too, so the tests that
 * call it measure from a reading of their own.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <limits>
#include <string>

namespace plat::clock {
namespace {

uint64_t rawMonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// One tick is 125/3 ns, about 41.67 ns, so a second holds 1e9 * 3 / 125 = 24,000,000 ticks.
constexpr Timebase k24MHz{125, 3};

// The same conversion the system does for itself: exact in 64 bits for
// tick counts whose quotient fits.
uint64_t hostNsReference(uint64_t t, Timebase tb) {
  // Dividing first keeps the products small, and the remainder term restores what the division
  // dropped: 4 ticks at 125/3 give 125 + 125 / 3 = 166, the same as 500 / 3.
  return (t / tb.denom) * tb.numer + ((t % tb.denom) * tb.numer) / tb.denom;
}

TEST(ClockArithmetic, ConversionsAreExactIn128Bits) {
  struct Case {
    uint64_t ticks;
    Timebase tb;
  };
  // 2^58 × 125 overflows 64 bits while the result still fits.
  const Case cases[] = {
      {0, k24MHz},         {1, k24MHz},          {2, k24MHz},
      {3, k24MHz},         {uint64_t{1} << 58, k24MHz}, {(uint64_t{1} << 58) + 1, k24MHz},
      {123456789012345, k24MHz}, {uint64_t{1} << 62, {1, 1}}, {999, {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticks);
    EXPECT_EQ(ticksToNs(c.ticks, c.tb), hostNsReference(c.ticks, c.tb));
  }
  // ns → ticks → ns loses less than one tick.
  const uint64_t ns = (uint64_t{1} << 62) + 12345;
  const uint64_t ticks = nsToTicks(ns, k24MHz);
  EXPECT_EQ(ticks, static_cast<uint64_t>((static_cast<long double>(ns) * 3) / 125));
  // Both conversions round down, so the loss can reach 42 ns, one 41.67 ns tick rounded up. The
  // subtraction is unsigned: a round trip that overshot ns would wrap to a huge value and fail as
  // well.
  EXPECT_LE(ns - ticksToNs(ticks, k24MHz), 125u / 3 + 1);
}

TEST(ClockArithmetic, OutOfRangeResultsSaturate) {
  constexpr auto kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(ticksToNs(kMax, k24MHz), kMax);
  EXPECT_EQ(nsToTicks(kMax, Timebase{1, 3}), kMax);
  // At 3/125 the result fits in 64 bits, so even the largest input must convert exactly instead of
  // saturating.
  EXPECT_EQ(nsToTicks(kMax, k24MHz), kMax / 125 * 3 + (kMax % 125) * 3 / 125);
}

TEST(ClockTimebase, ParsesOnlyPositiveFractions) {
  struct Case {
    const char* text;
    bool ok;
    Timebase tb;
  };
  const Case cases[] = {
      {"125/3", true, {125, 3}}, {"1/1", true, {1, 1}}, {"4294967295/1", true, {4294967295u, 1}},
      {"0/1", false, {}},        {"1/0", false, {}},    {"", false, {}},
      {"125", false, {}},        {"/3", false, {}},     {"125/", false, {}},
      {"a/b", false, {}},        {" 125/3", false, {}}, {"125/3 ", false, {}},
      {"-1/3", false, {}},       {"4294967296/1", false, {}}, {"1/2/3", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at a value no case expects, so a parse that returned true without storing its result
    // would be caught.
    Timebase tb{7, 7};
    EXPECT_EQ(parseTimebase(c.text, tb), c.ok);
    if (c.ok) {
      EXPECT_EQ(tb, c.tb);
    }
  }
  Timebase tb;
  EXPECT_FALSE(parseTimebase(nullptr, tb));
}

TEST(ClockNow, DefaultTimebaseCountsNanosecondsFromTheOrigin) {
  if (getenv("PLAT_TIMEBASE") != nullptr) GTEST_SKIP() << "PLAT_TIMEBASE is set";
  const uint64_t before = rawMonotonicNs();
  const uint64_t ticks = now();
  const uint64_t after = rawMonotonicNs();
  EXPECT_EQ(timebase(), (Timebase{1, 1}));
  // The two raw reads enclose now(), so the bounds hold however long the calls take, provided no
  // advance() has shifted the clock before.
  EXPECT_GE(ticks, before + kOriginNs);
  EXPECT_LE(ticks, after + kOriginNs);
  EXPECT_EQ(originNs(), kOriginNs);
}

TEST(ClockNow, TicksStartFarFromZero) {
  // Callers compute marks seconds in the past without wrapping.
  const uint64_t twentySeconds = nsToTicks(20'000'000'000ull);
  // 50 times 20 s: the reading must lie more than 1000 s above zero.
  EXPECT_GT(now(), twentySeconds * 50);
}

TEST(ClockNow, HostTimeIsTheTickReadingInNanoseconds) {
  const uint64_t t0 = now();
  const TimeValue host = hostTime();
  const uint64_t t1 = now();
  ASSERT_TRUE(host.valid);
  EXPECT_EQ(host.timescale, kNanosecondTimescale);
  EXPECT_GE(static_cast<uint64_t>(host.value), ticksToNs(t0));
  EXPECT_LE(static_cast<uint64_t>(host.value), ticksToNs(t1));
  EXPECT_NEAR(host.seconds(), static_cast<double>(host.value) / 1e9, 1e-6);
}

TEST(ClockNow, AdvanceMovesReadingsForward) {
  const uint64_t t0 = now();
  advance(5'000'000'000ull);
  const uint64_t t1 = now();
  EXPECT_GE(t1 - t0, 5'000'000'000ull);
  // Real time keeps running on top of the 5 s step; the extra second absorbs a slow machine.
  EXPECT_LT(t1 - t0, 6'000'000'000ull);
}

TEST(ClockManualTime, ReadingsMoveOnlyByAdvanceAndStayMonotone) {
  uint64_t t0;
  {
    ManualTime manual;
    t0 = now();
    // Real time passes here, yet the frozen reading must not change.
    usleep(20000);
    EXPECT_EQ(now(), t0);
    advance(1'499'000'000ull);
    EXPECT_EQ(now() - t0, nsToTicks(1'499'000'000ull));
    advance(1'000'000ull);
    EXPECT_EQ(ticksToNs(now() - t0), 1'500'000'000ull);
    {
      ManualTime inner;  // nested: still frozen at the outer moment
      EXPECT_EQ(ticksToNs(now() - t0), 1'500'000'000ull);
    }
    EXPECT_EQ(ticksToNs(now() - t0), 1'500'000'000ull);
  }
  // Leaving manual time must not step back: only some 20 ms really passed, but readings continue
  // beyond the 1.5 s added by hand.
  EXPECT_GT(now(), t0 + nsToTicks(1'500'000'000ull));
}

TEST(ClockTimeValue, InvalidAndSeconds) {
  EXPECT_FALSE(kInvalidTime.valid);
  EXPECT_EQ(kInvalidTime.seconds(), 0.0);
  EXPECT_EQ(TimeValue::make(3, 2).seconds(), 1.5);
  // A zero timescale yields 0 seconds rather than a division by zero.
  EXPECT_EQ(TimeValue::make(3, 0).seconds(), 0.0);
  EXPECT_EQ(TimeValue::make(-1, 4).seconds(), -0.25);
}

// Each of these runs in a fresh child process, where the timebase is not yet
// fixed.
TEST(ClockTimebaseDeathTest, OverrideBeforeFirstReadingGives24MHzTicks) {
  // GoogleTest runs suites named *DeathTest first, so a forked child does not inherit a timebase
  // fixed by the other tests. In the child, 10 ms at 24 ticks per microsecond is at least 240000
  // ticks; the factor of 20 allows for a late wakeup.
  EXPECT_EXIT(
      {
        overrideTimebase(k24MHz);
        const uint64_t before = rawMonotonicNs();
        const uint64_t ticks = now();
        const uint64_t after = rawMonotonicNs();
        bool ok = timebase() == k24MHz && ticks >= nsToTicks(before + kOriginNs, k24MHz) &&
                  ticks <= nsToTicks(after + kOriginNs, k24MHz);
        // ~24 ticks per microsecond.
        uint64_t a = now();
        usleep(10000);
        uint64_t b = now();
        ok = ok && b - a >= 240000 && b - a < 240000 * 20;
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ClockTimebaseDeathTest, EnvironmentSetsTheTimebase) {
  EXPECT_EXIT(
      {
        setenv("PLAT_TIMEBASE", "125/3", 1);
        _exit(timebase() == k24MHz ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ClockTimebaseDeathTest, MalformedEnvironmentFallsBackToOneToOne) {
  // Exit code 3 marks the fallback, and the child's stderr must also match the message, so a
  // silent fallback fails.
  EXPECT_EXIT(
      {
        setenv("PLAT_TIMEBASE", "fast", 1);
        _exit(timebase() == Timebase{1, 1} ? 3 : 1);
      },
      testing::ExitedWithCode(3), "PLAT_TIMEBASE \"fast\" is not N/D");
}

TEST(ClockTimebaseDeathTest, OverrideAfterFirstReadingAborts) {
  EXPECT_DEATH(
      {
        (void)now();
        overrideTimebase(k24MHz);
      },
      "overrideTimebase after the first reading");
}

TEST(ClockTimebaseDeathTest, ZeroOverrideAborts) {
  EXPECT_DEATH(overrideTimebase(Timebase{0, 3}), "zero part");
}

}  // namespace
}  // namespace plat::clock
