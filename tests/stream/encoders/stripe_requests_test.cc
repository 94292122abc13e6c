#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "stream/stripe_encoders.h"
#include "stream/stripe_flags.h"
#include "tests/stream/encoders/encoder_test_support.h"

namespace pelio {
namespace {

namespace media = plat::media;
using plat::Value;

class StripeRequestsTest : public test::FakeEncoderTest {
 protected:
  void SetUp() override {
    test::FakeEncoderTest::SetUp();
    enc_ = StripeEncoders::create("h264", 1920, {{0, 544}, {544, 536}}, 20e6, 60, 600, true, false);
    ASSERT_NE(enc_, nullptr);
  }
  void TearDown() override {
    if (enc_) enc_->finish();
    test::FakeEncoderTest::TearDown();
  }
  std::shared_ptr<StripeEncoders> enc_;
};

plat::Dict options(std::initializer_list<std::pair<const std::string_view, Value>> entries) {
  plat::Dict d;
  for (const auto& [k, v] : entries) d[std::string(k)] = v;
  return d;
}

TEST_F(StripeRequestsTest, NothingPendingGivesNoOptions) {
  auto taken = enc_->takeOptions(0);
  EXPECT_FALSE(taken.options);
  EXPECT_EQ(taken.flags, 0);
  EXPECT_FALSE(enc_->anyRequest());
}

TEST_F(StripeRequestsTest, AcknowledgementsGoWithTheNextFrameOnce) {
  enc_->ack(1, 5);
  enc_->ack(1, 7);
  EXPECT_FALSE(enc_->anyRequest()) << "acknowledgements are no request";
  EXPECT_FALSE(enc_->takeOptions(0).options) << "other stripe";
  auto taken = enc_->takeOptions(1);
  ASSERT_TRUE(taken.options);
  EXPECT_EQ(*taken.options,
            options({{media::kFrameOptionAcknowledgedLTRTokens, Value(plat::Array{Value(5), Value(7)})}}));
  EXPECT_EQ(taken.flags, 0);
  EXPECT_EQ(enc_->acksApplied(), 2);
  EXPECT_FALSE(enc_->takeOptions(1).options);
}

TEST_F(StripeRequestsTest, AKeyFrameAnswersAPendingRefresh) {
  enc_->requestRefresh(0);
  enc_->requestKey(0);
  enc_->ack(0, 9);
  EXPECT_TRUE(enc_->anyRequest());
  auto taken = enc_->takeOptions(0);
  ASSERT_TRUE(taken.options);
  EXPECT_EQ(*taken.options, options({{media::kFrameOptionAcknowledgedLTRTokens, Value(plat::Array{Value(9)})},
                                     {media::kFrameOptionForceKeyFrame, Value(true)}}));
  EXPECT_EQ(taken.flags, 0);
  EXPECT_FALSE(enc_->anyRequest());
  EXPECT_FALSE(enc_->takeOptions(0).options);
  EXPECT_EQ(enc_->keyRequests(), 1);
  EXPECT_EQ(enc_->keysApplied(), 1);
  EXPECT_EQ(enc_->refreshRequests(), 1);
  EXPECT_EQ(enc_->refreshesApplied(), 0);
}

TEST_F(StripeRequestsTest, ARefreshIsFlagged) {
  enc_->requestRefresh(1);
  enc_->requestRefresh(1);  // twice before a frame: one refresh
  auto taken = enc_->takeOptions(1);
  ASSERT_TRUE(taken.options);
  EXPECT_EQ(*taken.options, options({{media::kFrameOptionForceLTRRefresh, Value(true)}}));
  EXPECT_EQ(taken.flags, kFlagRefresh);
  EXPECT_EQ(enc_->refreshRequests(), 2);
  EXPECT_EQ(enc_->refreshesApplied(), 1);
  EXPECT_FALSE(enc_->anyRequest());
}

TEST_F(StripeRequestsTest, OutOfRangeStripesAreIgnoredUncounted) {
  for (int64_t stripe : {int64_t{2}, int64_t{-1}, INT64_MAX, INT64_MIN}) {
    enc_->ack(stripe, 1);
    enc_->requestRefresh(stripe);
    enc_->requestKey(stripe);
  }
  EXPECT_FALSE(enc_->anyRequest());
  EXPECT_EQ(enc_->refreshRequests(), 0);
  EXPECT_EQ(enc_->keyRequests(), 0);
  EXPECT_FALSE(enc_->takeOptions(0).options);
  EXPECT_FALSE(enc_->takeOptions(1).options);
}

TEST_F(StripeRequestsTest, RequestsKeepWorkingAfterFinish) {
  enc_->finish();
  enc_->requestKey(1);
  EXPECT_TRUE(enc_->anyRequest());
  EXPECT_TRUE(enc_->takeOptions(1).options);
  EXPECT_EQ(enc_->keysApplied(), 1);
  EXPECT_EQ(enc_->frameBudget(0, 1), 10'074'074.0 / 8);
}

// The shape of a session's use: the pipeline's queue submits and changes
// rates, the link's reader queues requests, output threads read budgets, and
// the owner finishes from yet another thread. Run under TSan this shows the
// locking; everywhere it shows that a frame after finish() finds no session.
TEST_F(StripeRequestsTest, ConcurrentUseWhileFinishing) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> missing{0}, submitted{0}, outputs{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // the pipeline's queue
    int frame = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      for (size_t i = 0; i < 2; ++i) {
        auto taken = enc_->takeOptions(static_cast<int64_t>(i));
        auto session = enc_->session(i);
        if (!session) {
          ++missing;
          continue;
        }
        auto pb = media::PixelBuffer::create(media::kPixelFormat420v, 1920,
                                             static_cast<size_t>(enc_->stripes()[i].h)).buffer;
        if (session->encode(pb, plat::clock::TimeValue::make(frame, 60), plat::clock::TimeValue::make(1, 60),
                            taken.options.value_or(plat::Dict{}),
                            [&, i](plat::Status, uint32_t, media::SampleBufferRef) {
                              if (enc_->frameBudget(static_cast<int64_t>(i), 1.0 / 60) > 0) ++outputs;
                            }) == 0) {
          ++submitted;
        }
      }
      enc_->setBitrate(std::nullopt, std::vector<double>{1.0 + frame % 3, 1.0});
      enc_->sharpenSettings(frame % 2 ? std::optional<SharpenPlan>(SharpenPlan{false, 2, 30, 2}) : std::nullopt);
      ++frame;
    }
  });
  threads.emplace_back([&] {  // the link's reader
    int64_t token = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      enc_->ack(token % 2, token);
      enc_->requestRefresh(token % 2);
      if (token % 7 == 0) enc_->requestKey(1);
      (void)enc_->bitrateJSON();
      (void)enc_->anyRequest();
      ++token;
    }
  });
  // Long enough for both threads to be well under way; no timing is asserted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::thread finisher([&] { enc_->finish(); });
  enc_->finish();  // two owners finishing at once
  finisher.join();
  EXPECT_EQ(enc_->sessionCount(), 0u);
  // Until the submitting thread has met the finished encoders (at most 10 s
  // on a loaded machine; it loops without pause).
  for (int waited = 0; missing.load() == 0 && waited < 10'000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(submitted.load(), 0);
  EXPECT_GT(missing.load(), 0);
  // A frame accepted between finish()'s completion and its invalidation is
  // discarded without output: the reason owners finish only after the
  // pipeline stopped submitting.
  EXPECT_LE(outputs.load(), submitted.load());
}

}  // namespace
}  // namespace pelio
