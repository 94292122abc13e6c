// The sender's requests, sent by the sender program over the real socket
// while a moving display streams: a key-frame request gives a key frame on
// that stripe only, a bitrate request changes the sessions' rates, and an
// acknowledgement reaches the stripe's compression session as a token that
// stripe really sent. About flow, not pixels: the fake encoder, whose key
// frames fall only where asked.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/media/compression_session.h"
#include "tests/stream/e2e/e2e_support.h"

namespace pelio {
namespace {

using test::intOf;
using test::intsOf;

class StreamRequests : public test::StreamE2ETest {
 protected:
  // Two stripes on a small display; start() checks that capture runs
  // before the first cue.
  void run(std::vector<std::string> cues) {
    Setup s;
    s.width = 640;
    s.height = 400;
    s.stripes = {{0, 208}, {208, 192}};
    s.cues = std::move(cues);
    begin(s);
    ASSERT_EQ(start(), "");
    ASSERT_TRUE(waitDelivered(5));
  }
  void expectSound(const plat::Value& summary) {
    EXPECT_EQ(intOf(summary, "headerErrors"), 0) << summary.find("headerFaults")->description();
    EXPECT_EQ(intOf(summary, "badMessages"), 0);
    EXPECT_EQ(intOf(summary, "framingErrors"), 0);
    EXPECT_EQ(*summary.find("closedBy")->asString(), "peer");
    EXPECT_EQ(intOf(summary, "stripes"), p_->sentAUs());
    // The fake encoder's frames do not decode: each arrives as incomplete.
    EXPECT_EQ(intOf(summary, "frames") + intOf(summary, "incompleteFrames"), link_->deliveredFrames());
  }
};

TEST_F(StreamRequests, KeyRequestGivesAKeyFrameOnThatStripeOnly) {
  run({test::cue("key:1")});
  ASSERT_TRUE(test::waitUntil([&] { return enc_->keysApplied() >= 1; }, 5));
  ASSERT_TRUE(waitDelivered(link_->deliveredFrames() + 5));
  const plat::Dict counters = p_->counters();
  const plat::Value summary = end();
  expectSound(summary);
  EXPECT_EQ(counters.at("keyRequests").asInt(), 1);
  EXPECT_EQ(counters.at("keysApplied").asInt(), 1);
  // The fake encoder makes key frames only where asked: the first frame of
  // each stripe and the requested one.
  EXPECT_EQ(intsOf(summary, "keyFramesByStripe"), (std::vector<int64_t>{1, 2}));
  const auto requests = test::requestsOf(summary, "key:1");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find("stripe")->asInt(), 1);
  EXPECT_EQ(requests[0].find("keyAfterRequest")->asBool(), true);
}

TEST_F(StreamRequests, BitrateRequestChangesTheSessionsRates) {
  // The first is below the accepted range and changes nothing.
  run({test::cue("bitrate=999999"), test::cue("bitrate=25000000", 0.2)});
  ASSERT_TRUE(test::waitUntil([&] { return enc_->bitrateChanges() >= 1; }, 5));
  const plat::Dict counters = p_->counters();
  ASSERT_EQ(enc_->sessionCount(), 2u);
  const std::vector<double> expected = {13e6, 12e6};  // 25 Mbit/s split 208 : 192
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto rate = enc_->session(i)->copyProperty(plat::media::kPropAverageBitRate);
    ASSERT_EQ(rate.status, plat::kStatusOK);
    ASSERT_TRUE(rate.value);
    EXPECT_EQ(rate.value->asNumber(), expected[i]);
    auto limits = enc_->session(i)->copyProperty(plat::media::kPropDataRateLimits);
    ASSERT_TRUE(limits.value);
    EXPECT_EQ(*limits.value, plat::Value(StripeEncoders::limits(expected[i])));
  }
  const plat::Value summary = end();
  expectSound(summary);
  const plat::Value& bitrate = counters.at("bitrate");
  EXPECT_EQ(bitrate.find("totalMbps")->asNumber(), 25.0);
  EXPECT_EQ(*bitrate.find("stripeMbps"), plat::Value(plat::Array{plat::Value(13.0), plat::Value(12.0)}));
  EXPECT_EQ(bitrate.find("changes")->asInt(), 1);
  EXPECT_TRUE(test::logContains("stream: bitrate 25.0 Mbit/s from the host, stripes [13.0, 12.0] Mbit/s"));
  EXPECT_EQ(test::requestsOf(summary, "bitrate=25000000").size(), 1u);
}

TEST_F(StreamRequests, AckReachesTheSessionWithATokenItsStripeSent) {
  run({test::cue("ack")});
  ASSERT_TRUE(test::waitUntil([&] { return enc_->acksApplied() >= 2; }, 5));
  ASSERT_EQ(enc_->sessionCount(), 2u);
  // The encoders count an acknowledgement when they put it into a frame's
  // options; the session records it when that frame's encode call reaches
  // it, a moment later.
  std::vector<std::vector<int64_t>> acknowledged(2);
  EXPECT_TRUE(test::waitUntil([&] {
    for (size_t i = 0; i < 2; ++i) acknowledged[i] = enc_->session(i)->acknowledgedTokens();
    return !acknowledged[0].empty() && !acknowledged[1].empty();
  }));
  const plat::Dict counters = p_->counters();
  const plat::Value summary = end();
  expectSound(summary);
  EXPECT_EQ(intOf(summary, "acksSent"), 2);
  EXPECT_EQ(counters.at("acksApplied").asInt(), 2);
  const StreamLog& log = p_->log_();
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(acknowledged[i].size(), 1u);
    const int64_t token = acknowledged[i][0];
    EXPECT_GE(token, 1);
    bool sent = false;
    for (int64_t r = 0; r < log.count(); ++r) sent = sent || log.stripes[i].token[r] == token;
    EXPECT_TRUE(sent) << "token " << token << " was never sent on stripe " << i;
  }
}

}  // namespace
}  // namespace pelio
