// The bitrate self-test's arithmetic: which pieces of the rate argument are
// asked rates, the swipe position of each frame, and a run's achieved rates,
// line and record, including a run that got no frame at all.

#include <gtest/gtest.h>

#include <vector>

#include "agent/json_output.h"
#include "selftest/bitrate_run.h"

namespace pelio::test {
namespace {

struct RatesCase {
  const char* text;
  std::vector<double> rates;
};

TEST(BitrateRun, AskedRates) {
  const RatesCase cases[] = {
      {"8,x,20", {8, 20}},
      {"8,20,40", {8, 20, 40}},
      {"12.7", {12.7}},
      {",,8,,", {8}},
      {"nan,inf,-inf,NaN,Infinity", {}},
      {"nan,9", {9}},
      {"1e3,2000", {1000, 2000}},  // out of the encoders' range, but numbers: the run decides
      {" 8,8 ,8x", {}},
      {"-3,0", {-3, 0}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(askedRates(c.text), c.rates);
  }
}

TEST(BitrateRun, SwipeOffsets) {
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 120}, {1, 240}, {30, 3720}, {31, 3840}, {32, 3720}, {62, 120}, {63, 0}, {64, 120}, {64 * 1000 + 31, 3840},
  };
  for (const auto& [n, x] : cases) EXPECT_EQ(bitrateSwipeOffset(n), x) << "frame " << n;
}

struct RunCase {
  const char* what;
  BitrateRun run;
  const char* line;
  double got;
  std::vector<double> stripes;
};

TEST(BitrateRun, LinesAndRecords) {
  const RunCase cases[] = {
      // 60 frames are 1 s of media time, whatever the wall clock said.
      {"one second", {20, {150000, 90000}, 60},
       R"(h264 asked 20.0 Mbit/s: got 1.9 Mbit/s over 60 frames (stripes ["1.2", "0.7"]))", 1.9, {1.2, 0.7}},
      {"half a second", {12.7, {150000, 90000}, 30},
       R"(h264 asked 12.7 Mbit/s: got 3.8 Mbit/s over 30 frames (stripes ["2.4", "1.4"]))", 3.8, {2.4, 1.4}},
      // The slot ended before any frame: nothing to divide by, so zeros.
      {"no frames", {8, {0, 0}, 0}, R"(h264 asked 8.0 Mbit/s: got 0.0 Mbit/s over 0 frames (stripes ["0.0", "0.0"]))",
       0, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run.line("h264"), c.line);
    const plat::Dict record = c.run.record();
    ASSERT_EQ(record.size(), 4u);
    EXPECT_EQ(record.at("askedMbps").asNumber(), c.run.askedMbps);
    EXPECT_EQ(record.at("frames").asInt(), c.run.frames);
    EXPECT_NEAR(record.at("gotMbps").asNumber().value_or(-1), c.got, 1e-9);
    const plat::Array* stripes = record.at("stripeMbps").asArray();
    ASSERT_TRUE(stripes);
    ASSERT_EQ(stripes->size(), c.stripes.size());
    for (size_t i = 0; i < stripes->size(); ++i) EXPECT_NEAR((*stripes)[i].asNumber().value_or(-1), c.stripes[i], 1e-9);
    // Always JSON, never a description of a NaN.
    EXPECT_EQ(jsonString(plat::Value(record)).front(), '{');
  }
}

}  // namespace
}  // namespace pelio::test
