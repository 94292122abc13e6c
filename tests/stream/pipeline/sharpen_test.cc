// Sharpening bursts through the pipeline: a squeezed picture followed by
// quiet is re-encoded in a burst at raised rates; the burst ends after the
// plan's frames, on small frames or a waiting frame, or is cut by a new
// picture; a complete burst may move the bitrate split.
//
// Sizes: the fake encoder makes a key frame of pixels / 8 bytes and a P
// frame of pixels / 64. At 1 Mbit/s and a 50 ms frame interval a stripe's
// budget is 6250 bytes, so a 256 × 256 key frame (8192 bytes) is squeezed
// (at least half the budget) while its P frames (1024 bytes) are neither
// squeezed nor small (below 5 % of the budget); sharpening frames follow
// each other one frame interval (50 ms) apart.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "agent/time_base.h"
#include "platform/core/knob.h"
#include "platform/media/compression_session.h"
#include "stream/stripe_flags.h"
#include "tests/stream/pipeline/pipeline_test_support.h"

namespace pelio {
namespace {

using test::feed;
using test::make420v;
using test::onQ;
using test::waitIdle;
using test::waitUntil;

constexpr double kInterval = 0.05;

class SharpenTest : public test::PipelineTest {
 protected:
  void makeSharp(const std::string& plan, const std::string& codec = "h264",
                 std::vector<StripeSpec> stripes = {{0, 256}}) {
    make(256, 256, std::move(stripes), 1.0, codec, 1e6);
    p_->setSharpen(SharpenPlan::parse(plan));
    p_->setSharpenDelayMs(20);
    p_->setFrameIntervalS(kInterval);
    p_->setReadCode(false);
  }
  // Rows of sharpening frames, in order.
  std::vector<int64_t> sharpRows() const {
    std::vector<int64_t> rows;
    for (int64_t r = 0; r < p_->log_().count(); ++r)
      if (p_->log_().action[r] == FrameAction::sharpen) rows.push_back(r);
    return rows;
  }
  bool burstOver(double seconds = 3.0) {
    return waitUntil([&] { return onQ(*p_, [&] { return !p_->sharpOn() && !p_->busy(); }); }, seconds);
  }
  std::vector<double> averageRatesSet() const {
    std::vector<double> rates;
    for (const auto& r : plat::media::propertySetLog())
      if (r.key == plat::media::kPropAverageBitRate) rates.push_back(r.value.asNumber().value_or(-1));
    return rates;
  }
};

TEST_F(SharpenTest, SqueezedPictureGetsABurstAfterTheQuietTime) {
  struct Case {
    const char* plan;
    const char* codec;
    size_t frames;
    uint8_t firstFlags, laterFlags;
  };
  for (const Case c : {Case{"p6x8", "h264", 8, 0x14, 0x14}, Case{"p6x8", "hevc", 8, 0x1C, 0x1C},
                       Case{"keyqp30x2", "h264", 2, 0x15, 0x14}}) {
    SCOPED_TRACE(std::string(c.plan) + " " + c.codec);
    link_ = std::make_shared<StreamLink>();
    plat::media::clearPropertySetLog();
    makeSharp(c.plan, c.codec);
    auto row = feed(*p_, make420v(256, 256, 40), now());
    ASSERT_TRUE(waitUntil([&] { return p_->sharpenBursts() == 1; }));
    ASSERT_TRUE(burstOver());
    const auto rows = sharpRows();
    ASSERT_EQ(rows.size(), c.frames);
    EXPECT_EQ(p_->sharpenFrames(), int64_t(c.frames));
    // Not before the quiet time, and one frame interval apart at least. The
    // quiet time runs from when the picture is taken for submission, just
    // before its submit time is stamped, so it is measured from its arrival.
    EXPECT_GE(p_->log_().submit[rows[0]], p_->log_().arrival[*row] + 20'000'000);
    int64_t bytes = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(p_->log_().stripes[0].flags[rows[i]], i == 0 ? c.firstFlags : c.laterFlags) << i;
      if (i > 0) {
        EXPECT_GE(p_->log_().submit[rows[i]], p_->log_().submit[rows[i - 1]] + 49'000'000);
      }
      bytes += p_->log_().stripes[0].bytes[rows[i]];
    }
    EXPECT_EQ(p_->sharpenBytes(), bytes);
    EXPECT_EQ(p_->burstsCut(), 0);
    EXPECT_EQ(onQ(*p_, [&] { return p_->burstLeft(); }), 0);
    // Rates × factor for the burst, then back to normal.
    const auto rates = averageRatesSet();
    const double factor = SharpenPlan::parse(c.plan)->factor;
    EXPECT_NE(std::find(rates.begin(), rates.end(), 1e6 * factor), rates.end());
    ASSERT_FALSE(rates.empty());
    EXPECT_EQ(rates.back(), 1e6);
    EXPECT_FALSE(enc_->sharpQP());
    EXPECT_EQ(enc_->stripeBitrates(), std::vector<double>{1e6});
    EXPECT_TRUE(p_->abandonCapture());
    enc_->finish();
    p_.reset();
  }
}

TEST_F(SharpenTest, BurstEndsAtTheFourthSmallFrame) {
  makeSharp("p6x8");
  feed(*p_, make420v(256, 256, 40), now());
  ASSERT_TRUE(waitIdle(*p_));
  // Every later encoded frame comes out empty: small.
  plat::knob::set("media.enc.emptyData", "1");
  ASSERT_TRUE(waitUntil([&] { return p_->sharpenBursts() == 1; }));
  ASSERT_TRUE(burstOver());
  EXPECT_EQ(sharpRows().size(), 4u);
  EXPECT_EQ(p_->sharpenBytes(), 0);
}

TEST_F(SharpenTest, ANewPictureCutsTheBurst) {
  makeSharp("p6x8");
  p_->setSplitByContent(true);
  feed(*p_, make420v(256, 256, 40), now());
  // Between two sharpening frames (50 ms apart) a new picture comes in.
  ASSERT_TRUE(waitUntil([&] {
    return onQ(*p_, [&] { return p_->sharpOn() && !p_->busy() && p_->sharpenFrames() >= 1; });
  }));
  plat::media::clearPropertySetLog();
  auto row = feed(*p_, make420v(256, 256, 41), now());
  EXPECT_EQ(p_->burstsCut(), 1);
  EXPECT_FALSE(onQ(*p_, [&] { return p_->sharpOn(); }));
  EXPECT_EQ(onQ(*p_, [&] { return p_->burstLeft(); }), 0);
  EXPECT_EQ(p_->log_().action[*row], FrameAction::submitted);
  // The normal rate was set again before the new picture went to the encoder.
  EXPECT_EQ(averageRatesSet(), std::vector<double>{1e6});
  ASSERT_TRUE(waitIdle(*p_));
  EXPECT_EQ(p_->splits(), 0);
  // The burst stays cut: no further sharpening frame of the old picture.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_LT(p_->sharpenFrames(), 8);
}

TEST_F(SharpenTest, PictureThatWasNotSqueezedIsSkipped) {
  makeSharp("p6x8");
  p_->setFrameIntervalS(1.0);  // a budget far above any frame here
  feed(*p_, make420v(256, 256, 40), now());
  ASSERT_TRUE(waitUntil([&] { return p_->sharpenSkipped() == 1; }));
  EXPECT_EQ(p_->sharpenBursts(), 0);
  EXPECT_TRUE(sharpRows().empty());
}

// A frame budget of 0 makes even an empty stripe squeezed.
TEST_F(SharpenTest, EmptyStripeWithAZeroBudgetIsSqueezed) {
  makeSharp("p6x2");
  p_->setFrameIntervalS(0);
  p_->setSharpenDelayMs(50);
  feed(*p_, make420v(256, 256, 40), now());  // the key frame, with its parameter sets
  ASSERT_TRUE(waitIdle(*p_));
  plat::knob::set("media.enc.emptyData", "1");
  auto row = feed(*p_, make420v(256, 256, 41), now());  // a P frame of 0 bytes
  ASSERT_TRUE(waitUntil([&] { return p_->sharpenBursts() == 1; }));
  EXPECT_EQ(p_->log_().stripes[0].bytes[*row], 0);
  ASSERT_TRUE(burstOver());
}

TEST_F(SharpenTest, CompleteBurstMovesTheSplitTowardsTheHarderStripe) {
  // 64 and 192 rows: the lower stripe spends three times the bytes.
  makeSharp("p6x8", "h264", {{0, 64}, {64, 192}});
  p_->setSplitByContent(true);
  feed(*p_, make420v(256, 256, 40), now());
  ASSERT_TRUE(waitUntil([&] { return p_->sharpenBursts() == 1; }));
  ASSERT_TRUE(burstOver());
  ASSERT_EQ(sharpRows().size(), 8u);
  std::vector<int64_t> bytes(2, 0);
  for (int64_t r : sharpRows())
    for (size_t s = 0; s < 2; ++s) bytes[s] += p_->log_().stripes[s].bytes[r];
  StripeBalance reference(enc_->stripes());
  auto expected = reference.afterBurst(bytes, {true, true}, {0.25, 0.75});
  ASSERT_TRUE(expected);
  ASSERT_TRUE(waitUntil([&] { return p_->splits() == 1; }));
  const auto weights = enc_->weights();
  ASSERT_EQ(weights.size(), 2u);
  EXPECT_NEAR(weights[0], (*expected)[0], 1e-12);
  EXPECT_NEAR(weights[1], (*expected)[1], 1e-12);
  EXPECT_GT(weights[1], 0.75);
  EXPECT_TRUE(test::logContains("stream: bitrate split [\""));
  EXPECT_EQ(p_->counters()["splits"].asInt().value_or(-1), 1);
}

}  // namespace
}  // namespace pelio
