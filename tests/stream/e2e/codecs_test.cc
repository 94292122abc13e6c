// A moving desktop display through real x264 and x265 stripe sessions to the
// sender program: every stripe it receives decodes, every frame arrives
// whole, and a key-frame request comes back as a key frame that decodes.

#include <gtest/gtest.h>

#include <ostream>

#include "tests/stream/e2e/e2e_support.h"

namespace pelio {
namespace {

using test::intOf;
using test::intsOf;

struct CodecCase {
  const char* name;
  const char* codec;
  int64_t width, height;
  std::vector<StripeSpec> stripes;  // empty: the default cut
  std::vector<StripeSpec> expected;
  double bitrate;
  int64_t frames;  // delivered frames to wait for
  bool heavy;      // too slow for TSan, where capture crawls at this size
};

// What gtest (and so each ctest name) shows of a case.
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class StreamCodecs : public test::StreamE2ETest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(StreamCodecs, EveryStripeDecodesAndAKeyRequestGivesAKeyFrame) {
  const CodecCase& c = GetParam();
  if (c.heavy && test::slowBuild()) GTEST_SKIP() << "capture at this size crawls under TSan; the smaller cases run";
  // A third of the frames where capture and encoding crawl (TSan).
  const int64_t frames = test::slowBuild() ? c.frames / 3 : c.frames;
  Setup s;
  s.width = c.width;
  s.height = c.height;
  s.codec = c.codec;
  s.stripes = c.stripes;
  s.fake = false;
  s.bitrate = c.bitrate;
  s.cues = {test::cue("key:1")};
  begin(s);
  ASSERT_EQ(stripes().size(), c.expected.size());
  for (size_t i = 0; i < c.expected.size(); ++i) {
    EXPECT_EQ(stripes()[i].y, c.expected[i].y);
    EXPECT_EQ(stripes()[i].h, c.expected[i].h);
  }
  ASSERT_EQ(start(), "");
  ASSERT_TRUE(waitDelivered(frames, 20));
  ASSERT_TRUE(test::waitUntil([&] { return enc_->keysApplied() >= 1; }, 10));
  const int64_t afterKey = link_->deliveredFrames();
  ASSERT_TRUE(waitDelivered(afterKey + 5, 10));
  const plat::Dict counters = p_->counters();
  const plat::Value summary = end();

  EXPECT_EQ(sender_->exitStatus(), 0) << summary.description();
  EXPECT_EQ(intOf(summary, "decodeErrors"), 0) << summary.find("decodeFaults")->description();
  EXPECT_EQ(intOf(summary, "headerErrors"), 0) << summary.find("headerFaults")->description();
  EXPECT_EQ(intOf(summary, "badMessages"), 0);
  EXPECT_EQ(intOf(summary, "framingErrors"), 0);
  EXPECT_EQ(*summary.find("closedBy")->asString(), "peer");
  EXPECT_EQ(intOf(summary, "configs"), 1);
  EXPECT_EQ(summary.find("lastConfig")->find("width")->asInt(), c.width);

  // Everything the pipeline handed to the link arrived, every frame whole.
  EXPECT_EQ(intOf(summary, "stripes"), p_->sentAUs());
  EXPECT_EQ(intOf(summary, "linkBytes"), link_->bytesWritten());
  EXPECT_EQ(intOf(summary, "frames"), link_->deliveredFrames());
  EXPECT_GE(intOf(summary, "frames"), frames);
  EXPECT_EQ(intOf(summary, "incompleteFrames"), 0);
  EXPECT_EQ(intOf(summary, "hevc"), std::string(c.codec) == "hevc" ? intOf(summary, "stripes") : 0);
  EXPECT_EQ(counters.at("submitErrors").asInt(), 0);
  EXPECT_EQ(counters.at("emptyOutputs").asInt(), 0);
  EXPECT_EQ(counters.at("linkWriteErrors").asInt(), 0);

  // The request: one for stripe 1, applied once, answered by a key frame
  // on that stripe (the first frame of each stripe is one too).
  EXPECT_EQ(counters.at("keyRequests").asInt(), 1);
  EXPECT_EQ(counters.at("keysApplied").asInt(), 1);
  const auto keys = intsOf(summary, "keyFramesByStripe");
  ASSERT_EQ(keys.size(), c.expected.size());
  EXPECT_GE(keys[0], 1);
  EXPECT_GE(keys[1], 2);
  const auto requests = test::requestsOf(summary, "key:1");
  ASSERT_EQ(requests.size(), 1u) << summary.find("requests")->description();
  EXPECT_EQ(requests[0].find("keyAfterRequest")->asBool(), true);
}

INSTANTIATE_TEST_SUITE_P(
    RealEncoders, StreamCodecs,
    ::testing::Values(
        // HEVC at a small size, the two stripes given explicitly (the default
        // cut keeps one stripe below 800 rows).
        CodecCase{"HEVC640x400", "hevc", 640, 400, {{0, 208}, {208, 192}}, {{0, 208}, {208, 192}}, 8e6, 40, false},
        // H.264 at the smallest size the default cut makes two stripes of,
        // and at a moderately large one.
        CodecCase{"H264At1280x800", "h264", 1280, 800, {}, {{0, 400}, {400, 400}}, 12e6, 40, false},
        CodecCase{"H264At1920x1080", "h264", 1920, 1080, {}, {{0, 544}, {544, 536}}, 20e6, 60, true}),
    [](const ::testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelio
