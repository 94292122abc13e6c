/*
 * Feeds PtsClock hand-made wall times and checks the pts and duration it returns, both counted in
 * nanoseconds. The clock keeps the previous wall time between calls, so the order of the calls
 * matters and each case starts from where the last one left the clock.
 */
#include "stream/pts_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelio {
namespace {

constexpr uint64_t kMs = 1'000'000;

TEST(PtsClock, FirstFrameLastsASixtiethOfASecond) {
  PtsClock clock;
  PtsClock::Times t = clock.next(5'000 * kMs);
  EXPECT_EQ(t.pts, plat::clock::TimeValue::make(16'666'667, 1'000'000'000));
  EXPECT_EQ(t.duration, plat::clock::TimeValue::make(16'666'667, 1'000'000'000));
  EXPECT_EQ(clock.lastWall, 5'000 * kMs);
}

TEST(PtsClock, StepsFollowTheWallClockWithinOneToFiftyMs) {
  struct Step {
    std::string name;
    int64_t wallDeltaNs;  // from the previous call
    int64_t durationNs;
  };
  const std::vector<Step> steps = {
      {"a normal frame", 8'333'333, 8'333'333},
      {"half a millisecond", 500'000, 1'000'000},
      {"exactly one millisecond", 1'000'000, 1'000'000},
      {"just above one millisecond", 1'000'001, 1'000'001},
      {"no time at all", 0, 1'000'000},
      {"time went backwards", -30'000'000, 1'000'000},
      {"exactly fifty milliseconds", 50'000'000, 50'000'000},
      {"a 200 ms stall", 200'000'000, 50'000'000},
  };
  PtsClock clock;
  uint64_t wall = 1'000 * kMs;
  int64_t pts = clock.next(wall).pts.value;
  for (const auto& s : steps) {
    // Added as signed numbers so that the -30 ms step really moves the wall time back.
    wall = static_cast<uint64_t>(static_cast<int64_t>(wall) + s.wallDeltaNs);
    PtsClock::Times t = clock.next(wall);
    // The pts grows by the clamped duration, not by the wall time: the 200 ms stall moves it by 50
    // ms.
    pts += s.durationNs;
    EXPECT_EQ(t.duration.value, s.durationNs) << s.name;
    EXPECT_EQ(t.pts.value, pts) << s.name;
    EXPECT_EQ(t.pts.timescale, 1'000'000'000) << s.name;
    EXPECT_TRUE(t.pts.valid && t.duration.valid) << s.name;
  }
}

// The difference is taken as signed: a wall clock far behind the previous
// one is a backwards step (1 ms), not an enormous forward one.
TEST(PtsClock, WrappedDifferenceIsABackwardsStep) {
  PtsClock clock;
  // This is 2^64 minus 10 ms, so the unsigned difference to 10 ms wraps round to 20 ms.
  clock.next(UINT64_MAX - 10 * kMs + 1);
  EXPECT_EQ(clock.next(10 * kMs).duration.value, 20'000'000);  // forward across the wrap
  PtsClock back;
  // From 2^63 - 1 to 1 the difference is negative as a signed number, which gives the 1 ms
  // minimum.
  back.next(UINT64_MAX / 2);
  EXPECT_EQ(back.next(1).duration.value, 1'000'000);
}

}  // namespace
}  // namespace pelio
