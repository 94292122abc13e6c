// Capture that stops or falters under a running stream: a stream the system
// stops leaves its error for the owner, and a new start on the same
// pipeline resumes delivery where it left off (the session's way back); a
// stream at half rate is replaced by the half-rate guard and delivery goes
// on. The sender checks that frame and sequence numbers run on without a
// gap across both.

#include <gtest/gtest.h>

#include "platform/capture/capture_error.h"
#include "platform/core/knob.h"
#include "tests/stream/e2e/e2e_support.h"

namespace pelio {
namespace {

using test::intOf;

class StreamRestart : public test::StreamE2ETest {};

// Real x264, so the sender also decodes across the restart: the encoders
// and their references carry on.
TEST_F(StreamRestart, StoppedBySystemGivesTheErrorAndStartAgainResumes) {
  Setup s;
  s.width = 640;
  s.height = 400;
  s.stripes = {{0, 208}, {208, 192}};
  s.fake = false;
  begin(s);
  ASSERT_EQ(start(), "");
  ASSERT_TRUE(waitDelivered(10));

  plat::knob::set("cap.stopWithError", "now");
  std::optional<std::string> error;
  ASSERT_TRUE(test::waitUntil([&] { return (error = p_->takeStopError()).has_value(); }, 5));
  EXPECT_EQ(*error,
            plat::cap::makeError(plat::cap::kErrSystemStoppedStream, plat::cap::kTextStoppedBySystem).description());
  EXPECT_EQ(p_->takeStopError(), std::nullopt);
  plat::knob::clear("cap.stopWithError");

  const int64_t before = link_->deliveredFrames();
  ASSERT_EQ(start(), "");
  ASSERT_TRUE(waitDelivered(before + 10));
  EXPECT_EQ(p_->gen(), 0) << "a start is no stream restart";
  EXPECT_EQ(p_->takeStopError(), std::nullopt);

  const plat::Value summary = end();
  EXPECT_EQ(intOf(summary, "headerErrors"), 0) << summary.find("headerFaults")->description();
  // Every submitted frame arrived whole. (The link's own count may be one
  // short: a frame whose last stripe left after the second start's reset
  // of the delivery bookkeeping is not counted there, by design.)
  EXPECT_EQ(intOf(summary, "frames"), int64_t(p_->nextIndex()));
  EXPECT_EQ(intOf(summary, "incompleteFrames"), 0);
  EXPECT_EQ(intOf(summary, "decodeErrors"), 0) << summary.find("decodeFaults")->description();
  EXPECT_EQ(sender_->exitStatus(), 0);
}

// The guard needs 16 samples in a row at neighbouring refreshes: a small
// display keeps capture and the pipeline quick enough for that on a loaded
// machine under TSan.
TEST_F(StreamRestart, HalfRateStreamIsReplacedByTheGuardAndDeliveryGoesOn) {
  Setup s;
  s.width = 320;
  s.height = 200;
  s.stripes = {{0, 96}, {96, 104}};
  begin(s);
  p_->setGuardEnabled(true);
  p_->configureHalfRate([](HalfRateGuard& g) { g.periodNs = 1e9 / 120; });
  ASSERT_EQ(start(), "");
  ASSERT_TRUE(waitDelivered(5));
  EXPECT_EQ(p_->gen(), 0);

  plat::knob::set("cap.halfRate", "restart");
  ASSERT_TRUE(test::waitUntil([&] { return p_->gen() >= 1; }, 10)) << "the guard never restarted the stream";
  const auto events = p_->guardEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].at("fired").asBool(), true);
  EXPECT_EQ(events[0].at("gen").asInt(), 0);
  const int64_t fires = p_->halfRate().fires;
  EXPECT_GE(fires, 1);
  EXPECT_TRUE(test::logContains("stream: half-rate guard restarts the stream {"));

  const int64_t before = link_->deliveredFrames();
  ASSERT_TRUE(waitDelivered(before + 20));
  const plat::Dict counters = p_->counters();
  EXPECT_EQ(counters.at("streamRestarts").asInt(), p_->gen());
  EXPECT_EQ(counters.at("halfRateGuard").find("fires")->asInt(), p_->halfRate().fires);
  EXPECT_EQ(p_->takeStopError(), std::nullopt);

  const plat::Value summary = end();
  EXPECT_EQ(intOf(summary, "headerErrors"), 0) << summary.find("headerFaults")->description();
  // Frames the fake encoder made do not decode, so the sender counts them
  // as incomplete; every delivered frame is one or the other.
  EXPECT_EQ(intOf(summary, "frames") + intOf(summary, "incompleteFrames"), link_->deliveredFrames());
}

}  // namespace
}  // namespace pelio
