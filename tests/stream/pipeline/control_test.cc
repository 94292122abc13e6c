// Control of the pipeline without capture: the phase message, the sender's
// bitrate and acknowledgement requests, the first-frame reset and its
// generations, the statistics and configuration texts, and the bounded
// reads of a wedged queue.

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "agent/time_base.h"
#include "platform/core/knob.h"
#include "platform/runtime/promise.h"
#include "stream/link_msg.h"
#include "tests/stream/pipeline/pipeline_test_support.h"

namespace pelio {
namespace {

using test::feed;
using test::make420v;
using test::onQ;
using test::waitIdle;
using test::waitUntil;

class ControlTest : public test::PipelineTest {};

plat::Bytes u64Body(uint64_t v) {
  plat::Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

TEST_F(ControlTest, PhaseMessageCarriesThePhaseAndTheHostTime) {
  test::TestSender sender;
  link_ = sender.connect();
  ASSERT_TRUE(link_);
  make(64, 32);
  const uint64_t before = hostNs(now());
  p_->sendPhase(1);
  const uint64_t after = hostNs(now());
  EXPECT_EQ(p_->phase(), 1);
  ASSERT_TRUE(sender.waitForCount(LinkMsg::phase, 1));
  const auto body = sender.messagesOf(LinkMsg::phase)[0].body;
  ASSERT_EQ(body.size(), 9u);  // N = 10
  EXPECT_EQ(body[0], 1);
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t |= uint64_t{body[1 + i]} << (8 * i);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

TEST_F(ControlTest, BitrateRequestsOutsideTheRangeAreIgnored) {
  test::TestSender sender;
  link_ = sender.connect();
  ASSERT_TRUE(link_);
  make(64, 32);
  for (uint64_t bps : {999'999ull, 1'000'000ull, 1'000'000'000ull, 1'000'000'001ull, 25'000'000ull})
    sender.send(LinkMsg::bitrate, u64Body(bps));
  ASSERT_TRUE(waitUntil([&] { return enc_->bitrateChanges() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(enc_->bitrateChanges(), 3);
  EXPECT_EQ(enc_->totalBitrate(), 25e6);
  EXPECT_TRUE(test::logContains("stream: bitrate 1.0 Mbit/s from the host, stripes [1.0] Mbit/s"));
  EXPECT_TRUE(test::logContains("stream: bitrate 1000.0 Mbit/s from the host, stripes [1000.0] Mbit/s"));
  EXPECT_TRUE(test::logContains("stream: bitrate 25.0 Mbit/s from the host, stripes [25.0] Mbit/s"));
  EXPECT_FALSE(test::logContains("stream: bitrate 0.9", 0.1));
  // NaN is no bitrate either.
  link_->requests().onBitrate(std::nan(""));
  onQ(*p_, [] {});
  EXPECT_EQ(enc_->bitrateChanges(), 3);
}

TEST_F(ControlTest, AcknowledgementsReachTheNextFrameAndMarkTheLink) {
  make(64, 32);
  const uint64_t marked = link_->progress().last();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  link_->requests().onAck(0, 5);
  link_->requests().onAck(0, 7);
  link_->requests().onAck(3, 9);  // no such stripe
  onQ(*p_, [] {});
  EXPECT_GT(link_->progress().last(), marked);
  feed(*p_, make420v(64, 32), now());
  ASSERT_TRUE(waitIdle(*p_));
  EXPECT_EQ(enc_->acksApplied(), 2);
  EXPECT_EQ(enc_->session(0)->acknowledgedTokens(), (std::vector<int64_t>{5, 7}));
}

// A reset of the first-frame bookkeeping: stripes of frames submitted under
// the old generation no longer count; the first frame of the new one runs
// the callback once.
TEST_F(ControlTest, FirstFrameResetIgnoresFramesOfTheOldGeneration) {
  plat::knob::set("media.enc.latencyMs", "100");
  make(64, 64, {{0, 32}, {32, 32}});
  feed(*p_, make420v(64, 64, 10), now());  // submitted under generation 0
  std::atomic<int> calls{0};
  ASSERT_TRUE(p_->resetFirstFrameDelivery([&] { calls.fetch_add(1); }));
  EXPECT_EQ(p_->deliveryGeneration(), 1);
  ASSERT_TRUE(waitIdle(*p_));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(link_->firstFrameDelivered().isSet());
  plat::knob::clear("media.enc.latencyMs");
  feed(*p_, make420v(64, 64, 20), now());
  ASSERT_TRUE(waitUntil([&] { return link_->firstFrameDelivered().isSet(); }));
  feed(*p_, make420v(64, 64, 30), now());
  ASSERT_TRUE(waitUntil([&] { return link_->deliveredFrames() == 2; }));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ControlTest, StatisticsAndConfigurationBeforeAnyStart) {
  make(64, 32);
  EXPECT_TRUE(p_->configJSON().empty());
  feed(*p_, make420v(64, 32), now());
  ASSERT_TRUE(waitIdle(*p_));
  const plat::Dict c = p_->counters();
  std::set<std::string> keys;
  for (const auto& [k, v] : c) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"acksApplied", "bitrate", "callbacks", "codeReadFailures", "emptyOutputs",
                                         "framesSubmitted", "halfRateGuard", "keyRequests", "keysApplied",
                                         "linkBytes", "linkWriteErrors", "lockFailures", "refreshRequests",
                                         "refreshesApplied", "repeats", "sentAUs", "sharpen", "splitByContent",
                                         "splits", "stillCopies", "streamRestarts", "submitErrors", "superseded",
                                         "unchangedSkipped"}));
  EXPECT_EQ(*c.at("sharpen").find("plan")->asString(), "off");
  EXPECT_EQ(c.at("framesSubmitted").asInt(), 1);
  EXPECT_EQ(c.at("callbacks").asInt(), 1);
  EXPECT_EQ(c.at("sentAUs").asInt(), 1);
  EXPECT_EQ(c.at("codeReadFailures").asInt(), 1);
  EXPECT_EQ(c.at("halfRateGuard").find("enabled")->asBool(), false);
  p_->setSharpen(SharpenPlan::parse("p6x8"));
  EXPECT_EQ(*p_->counters().at("sharpen").find("plan")->asString(), "p6.0x8");
}

// A stop notification of a stream the pipeline does not hold (an old one
// after a hand-over): no stop error, no log line.
TEST_F(ControlTest, StopNotificationOfAnotherStreamIsIgnored) {
  make(64, 32);
  p_->didStopWithError(424242, plat::Error{"Test", -1, "old stream"});
  onQ(*p_, [] {});
  EXPECT_EQ(p_->takeStopError(), std::nullopt);
  EXPECT_FALSE(test::logContains("old stream", 0.1));
}

// A wedged queue: every bounded read gives up after its deadline instead
// of blocking the owner.
TEST_F(ControlTest, BoundedReadsGiveUpOnAWedgedQueue) {
  make(64, 32);
  plat::rt::Latch release;
  p_->q().async([release] { release.wait(5.0); });
  const auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(p_->takeStopError(), std::nullopt);
  EXPECT_FALSE(p_->abandonCapture());
  EXPECT_FALSE(p_->resetFirstFrameDelivery({}));
  try {
    p_->start(1, CaptureOptions{});
    ADD_FAILURE() << "start on a wedged queue";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), kCaptureQueuesUnresponsive);
  }
  // Four reads of 0.2 s each, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(3));
  release.countDown();
  EXPECT_TRUE(p_->abandonCapture());
}

}  // namespace
}  // namespace pelio
