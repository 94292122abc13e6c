#include "agent/time_base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "platform/runtime/task.h"

namespace pelio {
namespace {

constexpr Timebase k24MHz{125, 3};
constexpr Timebase kUnit{1, 1};

TEST(TimeBase, SecondsToTicks) {
  struct Case {
    double seconds;
    Timebase tb;
    uint64_t ticks;
  } cases[] = {
      {0.6, k24MHz, 14'400'000},
      {0.6, kUnit, 600'000'000},
      {-0.0000000001, kUnit, 0},
      {-0.0000000001, k24MHz, 0},
      {-5, kUnit, 0},
      {std::nan(""), kUnit, 0},
      {1e30, kUnit, std::numeric_limits<uint64_t>::max()},
      {std::numeric_limits<double>::infinity(), kUnit, std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(secondsToTicks(c.seconds, c.tb), c.ticks) << c.seconds << " at " << c.tb.numer << "/" << c.tb.denom;
}

TEST(TimeBase, HostNsIsTheExactTruncatedQuotient) {
  __extension__ typedef unsigned __int128 u128;
  for (uint64_t t : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{1} << 40,
                     uint64_t{123456789012345}, (std::numeric_limits<uint64_t>::max() / 125) * 3 - 1}) {
    uint64_t expected = static_cast<uint64_t>(static_cast<u128>(t) * 125 / 3);
    EXPECT_EQ(hostNs(t, k24MHz), expected) << t;
  }
  EXPECT_EQ(hostNs(std::numeric_limits<uint64_t>::max(), k24MHz), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(hostNs(777, kUnit), 777u);
}

TEST(TimeBase, TicksToNs) {
  EXPECT_EQ(ticksToNs(0, k24MHz), 0.0);
  EXPECT_DOUBLE_EQ(ticksToNs(3, k24MHz), 125.0);
  EXPECT_DOUBLE_EQ(ticksToNs(14'400'000, k24MHz), 600'000'000.0);
}

TEST(TimeBase, ProcessTimebaseIsReadOnceAndTicksAdvance) {
  const Timebase& a = kTimebase();
  EXPECT_EQ(&a, &kTimebase());
  uint64_t t0 = now();
  // Ticks never start near 0: callers subtract seconds from them.
  EXPECT_GT(t0, secondsToTicks(20));
  EXPECT_GE(now(), t0);
}

TEST(TimeBase, SleepSecondsEndsEarlyOnCancel) {
  auto began = std::chrono::steady_clock::now();
  auto task = plat::rt::Task::detach([] { sleepSeconds(10); });
  plat::rt::Task::sleepFor(0.2);
  task.cancel();
  ASSERT_TRUE(task.join(2.0));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
}

}  // namespace
}  // namespace pelio
