/*
 * Checks with exact boundary values when a progress mark turns stale, and which bytes LE appends
 * for integers of each width.
 */
#include "stream/session_progress.h"

#include <gtest/gtest.h>

#include "stream/le.h"

namespace pelio {
namespace {

TEST(SessionProgressTest, StaleFromTheMarkOnInclusiveAndNeverBeforeIt) {
  SessionProgress progress;
  // Ticks are unsigned, so for `at` = mark - 1 a plain `at - mark` would wrap to a huge age and
  // read as stale.
  const uint64_t mark = 1'000'000'000'000;
  const uint64_t limit = secondsToTicks(15);
  progress.mark(mark);
  EXPECT_EQ(progress.last(), mark);
  struct Case {
    uint64_t at;
    bool stale;
  } cases[] = {
      {mark - 1, false},          // a mark later than `at` never counts
      {mark, false},
      {mark + limit - 1, false},
      {mark + limit, true},       // the limit itself is stale
      {mark + 2 * limit, true},
  };
  for (const Case& c : cases) EXPECT_EQ(progress.stale(15, c.at), c.stale) << c.at;
}

TEST(SessionProgressTest, NewMarkIsNotStale) {
  SessionProgress progress;
  // Nothing has called mark() yet, so construction alone must leave last() recent.
  EXPECT_FALSE(progress.stale(5));
  EXPECT_LE(progress.last(), now());
}

TEST(LETest, AppendsLeastSignificantByteFirst) {
  LE le;
  le.u8(0xAB);
  le.u16(0x0102);
  le.u32(0x03040506);
  // Negative values go out as two's complement: -2 is 0xFFFFFFFE, hence FE FF FF FF.
  le.i32(-2);
  le.u64(0x0708090A0B0C0D0EULL);
  le.i64(-1);
  plat::Bytes expected = {0xAB, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0xFE, 0xFF, 0xFF, 0xFF,
                          0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(le.b, expected);
}

}  // namespace
}  // namespace pelio
