/*
 * Checks how StripeBalance shifts bitrate weights between the stripes of a picture after a burst.
 * The weights start from each stripe's share of the rows; afterBurst takes the bytes spent, which
 * stripes moved and the current weights, and returns new weights or nothing. One test passes the
 * result on to real StripeEncoders to check the bitrates that follow from it.
 */
#include "stream/stripe_balance.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "agent/command_line.h"
#include "platform/core/knob.h"
#include "stream/stripe_encoders.h"
#include "tests/support/test_env.h"

namespace pelio {
namespace {

// Each entry is first row and row count, so the second stripe covers rows 544 to 1079. The heights
// differ, which makes the row shares about 0.504 and 0.496 rather than equal halves.
const std::vector<StripeSpec> k1080 = {{0, 544}, {544, 536}};

std::string threeDecimals(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", v);
  return text;
}

TEST(StripeBalance, RowShares) {
  StripeBalance balance(k1080);
  ASSERT_EQ(balance.rowShare().size(), 2u);
  EXPECT_DOUBLE_EQ(balance.rowShare()[0], 544.0 / 1080);
  EXPECT_DOUBLE_EQ(balance.rowShare()[1], 536.0 / 1080);
  EXPECT_EQ(balance.adjustments(), 0);
}

// The worked example: the top stripe spent three times the bytes.
TEST(StripeBalance, LeansTowardsTheStripeThatSpentMore) {
  setCommandLine({"stripe_balance_test", "--logs", test::makeTempDir("logs").string()});
  plat::knob::set("media.enc.fake", "1");
  auto enc = StripeEncoders::create("h264", 1920, k1080, 20e6, 60, 600, true, false);
  ASSERT_NE(enc, nullptr);
  StripeBalance balance(enc->stripes());
  // The top stripe has 75% of the bytes, yet its weight only goes from 0.504 to 0.568: one burst
  // moves the split part of the way.
  auto w = balance.afterBurst({60'000, 20'000}, {true, true}, enc->weights());
  ASSERT_TRUE(w);
  ASSERT_EQ(w->size(), 2u);
  EXPECT_EQ(threeDecimals((*w)[0]), "0.568");
  EXPECT_EQ(threeDecimals((*w)[1]), "0.432");
  EXPECT_DOUBLE_EQ((*w)[0] + (*w)[1], 1.0);
  EXPECT_EQ(balance.adjustments(), 1);
  // Without a new total the encoders keep their 20 Mbit/s and only divide it anew: 0.568035 of it
  // is 11,360,698, and the two rates still add up to 20,000,000.
  enc->setBitrate(std::nullopt, *w);
  EXPECT_EQ(enc->stripeBitrates(), (std::vector<double>{11'360'698, 8'639'302}));
  enc->finish();
}

TEST(StripeBalance, StaysWithinHalfAndTwiceTheRowShare) {
  StripeBalance balance(k1080);
  // The second stripe spent nothing, the strongest pull possible, and still keeps 0.280, above its
  // lower bound of half its row share, about 0.248.
  auto w = balance.afterBurst({400'000, 0}, {true, true}, balance.rowShare());
  ASSERT_TRUE(w);
  EXPECT_NEAR((*w)[0], 0.720, 0.0005);
  EXPECT_NEAR((*w)[1], 0.280, 0.0005);
  EXPECT_GE((*w)[1], 0.5 * balance.rowShare()[1]);

  // A split already at the lower bound is held there, not pushed below it
  // by the content.
  std::vector<double> lopsided = {1 - 0.5 * balance.rowShare()[1], 0.5 * balance.rowShare()[1]};
  auto held = balance.afterBurst({400'000, 0}, {true, true}, lopsided);
  EXPECT_FALSE(held) << "no move beyond 0.02 once at the bound";
}

TEST(StripeBalance, NoChange) {
  struct Case {
    std::string name;
    std::vector<StripeSpec> stripes;
    std::vector<int64_t> bytes;
    std::vector<bool> moved;
  };
  // Each row breaks one condition and must leave the adjustment count at 0. In the second row the
  // mean is (3,000 + 4,000) / 2 = 3,500.
  const std::vector<Case> cases = {
      {"similar bytes move the weights by under 0.02", k1080, {42'000, 38'000}, {true, true}},
      {"a mean below 4000 bytes", k1080, {3'000, 4'000}, {true, true}},
      {"one stripe not moved by new content", k1080, {60'000, 20'000}, {true, false}},
      {"one stripe only", {{0, 1080}}, {60'000}, {true}},
      {"lists of other lengths", k1080, {60'000, 20'000, 1}, {true, true}},
      {"moved list too short", k1080, {60'000, 20'000}, {true}},
  };
  for (const auto& c : cases) {
    StripeBalance balance(c.stripes);
    EXPECT_FALSE(balance.afterBurst(c.bytes, c.moved, balance.rowShare())) << c.name;
    EXPECT_EQ(balance.adjustments(), 0) << c.name;
  }
  // The limit applies to the mean and not to each stripe: 8,000 and 0 average exactly 4,000 and
  // pass. The refused call before it doesn't stop the same object from adjusting.
  StripeBalance balance(k1080);
  EXPECT_FALSE(balance.afterBurst({60'000, 20'000}, {true, true}, {0.5})) << "current list too short";
  // Exactly 4000 bytes on average is enough.
  EXPECT_TRUE(balance.afterBurst({8'000, 0}, {true, true}, balance.rowShare()));
}

}  // namespace
}  // namespace pelio
