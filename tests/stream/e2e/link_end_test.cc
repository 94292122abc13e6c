// How a sender that misbehaves ends the link while a moving display
// streams: a malformed incoming length ends the reader (onClose runs, later
// requests go unheard, writing goes on), and a sender that stops reading
// ends the link once a write makes no progress for the stall limit (one
// write error, onClose, nothing written afterwards). The fake encoder: the
// tests are about the link, not pixels.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "agent/time_base.h"
#include "tests/stream/e2e/e2e_support.h"

namespace pelio {
namespace {

using test::intOf;

class StreamLinkEnd : public test::StreamE2ETest {};

TEST_F(StreamLinkEnd, MalformedLengthEndsTheReaderAndLaterRequestsGoUnheard) {
  Setup s;
  s.width = 640;
  s.height = 400;
  s.stripes = {{0, 208}, {208, 192}};
  s.cues = {test::cue("malformed"), test::cue("key:0", 0.3)};
  begin(s);
  // The sender's cue clock started when it accepted the link, within begin().
  const auto connected = std::chrono::steady_clock::now();
  ASSERT_EQ(start(), "");
  ASSERT_TRUE(waitDelivered(5));
  ASSERT_TRUE(test::waitUntil([&] { return closes() >= 1; }, 5)) << "onClose never ran";
  EXPECT_EQ(closes(), 1);
  // The key request left the sender 0.3 s after the first cue; 0.5 s more
  // is far beyond what a request takes to cross the socket and reach the
  // encoders, had anyone still been reading.
  std::this_thread::sleep_until(connected + std::chrono::duration<double>(test::cueStart() + 0.8));
  EXPECT_EQ(enc_->keyRequests(), 0);
  // Only the reading side ended: frames still go out.
  const int64_t delivered = link_->deliveredFrames();
  EXPECT_TRUE(waitDelivered(delivered + 5));
  EXPECT_EQ(link_->writeErrors(), 0);
  const plat::Value summary = end();
  EXPECT_EQ(*summary.find("closedBy")->asString(), "malformed");
  EXPECT_EQ(intOf(summary, "headerErrors"), 0);
  EXPECT_EQ(intOf(summary, "stripes"), p_->sentAUs());
  EXPECT_EQ(test::requestsOf(summary, "key:0").size(), 1u) << "the sender sent the key request";
  EXPECT_EQ(test::intsOf(summary, "keyFramesByStripe"), (std::vector<int64_t>{1, 1}));
}

// Key frames fill the send buffer fast: the fake encoder's are 1/8 byte per
// pixel (130 KB a stripe at 1920 × 1080), and once the sender has stopped
// reading it asks for one on both stripes every 10 ms for 1.5 s, each
// answered at once by a repeat of the last picture. The socket holds about
// 8.5 MB (the kernel doubles the 4 MiB asked for): 33 of the 150 requests
// fill it, so it fills even where capture runs at a few frames a second and
// requests that meet a busy pipeline merge (TSan on a loaded machine).
TEST_F(StreamLinkEnd, SenderThatStopsReadingEndsTheLinkAfterTheStallLimit) {
  Setup s;
  s.width = 1920;
  s.height = 1080;
  s.bitrate = 100e6;
  s.cues = {test::cue("stop-reading")};
  for (int i = 1; i <= 150; ++i) s.cues.push_back(test::cue("key", 0.01 * i));
  begin(s);
  ASSERT_EQ(stripes().size(), 2u);
  ASSERT_EQ(start(), "");
  ASSERT_TRUE(waitDelivered(5));
  // Watch the bytes written: the failure comes no sooner than the stall
  // limit after the last write that made progress.
  int64_t lastBytes = link_->bytesWritten();
  auto lastChange = std::chrono::steady_clock::now();
  const bool closed = test::waitUntil(
      [&] {
        const int64_t b = link_->bytesWritten();
        if (b != lastBytes) {
          lastBytes = b;
          lastChange = std::chrono::steady_clock::now();
        }
        return closes() >= 1;
      },
      10);
  const auto closedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(closed) << "onClose never ran";
  EXPECT_EQ(link_->writeErrors(), 1);
  // 250 ms, less the 2 ms the poll may lag behind the last change.
  EXPECT_GE(closedAt - lastChange, std::chrono::milliseconds(200));

  // Frames are still captured and encoded, but none is written or counted
  // as delivered any more.
  const int64_t bytes = link_->bytesWritten();
  const int64_t delivered = link_->deliveredFrames();
  const uint32_t submitted = p_->nextIndex();
  // A few frames: under TSan capture at this size runs at a few a second.
  ASSERT_TRUE(test::waitUntil([&] { return p_->nextIndex() >= submitted + 3; }, 10));
  EXPECT_EQ(link_->bytesWritten(), bytes);
  EXPECT_EQ(link_->deliveredFrames(), delivered);
  EXPECT_EQ(link_->writeErrors(), 1);
  EXPECT_EQ(p_->counters().at("linkWriteErrors").asInt(), 1);

  const plat::Value summary = end();
  EXPECT_EQ(*summary.find("closedBy")->asString(), "stop-reading");
  EXPECT_EQ(intOf(summary, "headerErrors"), 0);
  EXPECT_LT(intOf(summary, "stripes"), p_->sentAUs());
  EXPECT_LE(intOf(summary, "linkBytes"), link_->bytesWritten());
}

}  // namespace
}  // namespace pelio
