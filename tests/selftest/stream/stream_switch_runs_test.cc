// "--selftest-stream" against the sender stand-in in its self-test mode
// (--expect selftest), which checks the configuration, the phases, the
// frames, the rising frame codes, the answer to a key request and the end,
// and decodes every stripe. Each run: the program's one JSON line with the
// pipeline's counters and the encoders' report, the sender's verdict, and
// what the run's arguments fix (no frames for 0 s; the frames of the still
// periods never sent; sharpening on or off), and a run whose sender hangs
// up early.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/value.h"
#include "platform/json/json_parser.h"
#include "tests/selftest/support/switch_support.h"
#include "tests/support/files.h"
#include "tests/support/sender_process.h"

namespace pelio::test {
namespace {

struct StreamRun {
  const char* name;
  std::vector<std::string> arguments;  // after the socket path: burst period, plan
  const char* codec;
  const char* seconds;
  std::vector<std::string> cues;
  // The frame codes the sender may see: below `firstStill`, or from
  // `afterStill` on; none: every code of the run.
  int64_t firstStill = -1;
  int64_t afterStill = -1;
  const char* plan = "off";  // the pipeline's sharpening plan
};

void PrintTo(const StreamRun& r, std::ostream* os) { *os << r.name; }

const plat::Value& at(const plat::Value& v, std::string_view key) {
  static const plat::Value kNone;
  const plat::Value* found = v.find(key);
  return found ? *found : kNone;
}

int64_t intAt(const plat::Value& v, std::string_view key) { return at(v, key).asInt().value_or(-1); }

class StreamSwitch : public ::testing::TestWithParam<StreamRun> {};

TEST_P(StreamSwitch, TheSenderSeesASoundRunAndTheCountersAgree) {
  const StreamRun& r = GetParam();
  SenderProcess sender(SenderSetup{.cues = r.cues, .seconds = 120, .extra = {"--expect", "selftest", "--scale", "2"}});
  ASSERT_LE(sender.socketPath().size(), 103u);
  ASSERT_TRUE(sender.waitListening());
  std::vector<std::string> args = {"--selftest-stream", r.codec, r.seconds, sender.socketPath()};
  args.insert(args.end(), r.arguments.begin(), r.arguments.end());
  SwitchRun run = runSwitch(args, 120);
  ASSERT_EQ(run.status, 0) << run.err;

  const std::vector<std::string> lines = splitLines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  auto parsed = plat::json::parse(lines[0]);
  ASSERT_TRUE(parsed) << lines[0];
  const plat::Value& result = *parsed.value;
  ASSERT_EQ(result.asDict()->size(), 2u) << lines[0];
  const plat::Value& pipeline = at(result, "pipeline");
  const plat::Array* encoders = at(result, "encoders").asArray();
  ASSERT_TRUE(encoders && encoders->size() == 2) << lines[0];
  EXPECT_EQ(intAt((*encoders)[0], "y"), 0);
  EXPECT_EQ(intAt((*encoders)[0], "h"), 960);
  EXPECT_EQ(intAt((*encoders)[1], "y"), 960);
  EXPECT_EQ(intAt((*encoders)[1], "h"), 930);
  EXPECT_EQ(at(pipeline, "sharpen").find("plan")->asString() ? *at(pipeline, "sharpen").find("plan")->asString() : "",
            r.plan);

  auto summary = sender.summary(30);
  ASSERT_TRUE(summary) << sender.stdErr();
  const plat::Value& s = *summary;
  EXPECT_EQ(sender.exitStatus(), 0) << lines[0] << "\n" << plat::json::write(s).value_or("");
  EXPECT_EQ(at(s, "violations"), plat::Value(plat::Array{}));
  EXPECT_EQ(at(s, "phaseOrder"), plat::Value(plat::Array{1, 3, 4}));
  EXPECT_EQ(*at(at(s, "runDescription"), "codec").asString(), r.codec);
  EXPECT_EQ(intAt(s, "ends"), 1);
  EXPECT_EQ(intAt(s, "decodeErrors"), 0);
  EXPECT_EQ(intAt(s, "headerErrors"), 0);
  EXPECT_EQ(intAt(s, "incompleteFrames"), 0);
  const int64_t frames = intAt(s, "frames");
  EXPECT_EQ(intAt(s, "stripes"), 2 * frames);
  EXPECT_EQ(intAt(pipeline, "sentAUs"), intAt(s, "stripes"));
  EXPECT_EQ(intAt(pipeline, "submitErrors"), 0);
  EXPECT_EQ(intAt(pipeline, "emptyOutputs"), 0);
  // Every decoded frame shows the code its header names.
  EXPECT_EQ(intAt(s, "codes"), frames);
  EXPECT_EQ(intAt(s, "codeMismatches"), 0);
  for (const plat::Value& request : *at(s, "requests").asArray())
    EXPECT_EQ(at(request, "keyAfterRequest"), plat::Value(true)) << plat::json::write(request).value_or("");

  const plat::Array* codes = at(s, "frameCodes").asArray();
  ASSERT_TRUE(codes);
  if (std::string(r.seconds) == "0") {
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(intAt(pipeline, "framesSubmitted"), 0);
    EXPECT_EQ(intAt(pipeline, "sentAUs"), 0);
    EXPECT_EQ(intAt(pipeline, "callbacks"), 0);
  } else {
    EXPECT_GT(frames, 0);
  }
  if (r.firstStill >= 0) {
    bool before = false, after = false;
    for (const plat::Value& c : *codes) {
      const int64_t code = c.asInt().value_or(-1);
      EXPECT_TRUE(code < r.firstStill || code >= r.afterStill) << "frame " << code << " of a still period was sent";
      before = before || code < r.firstStill;
      after = after || code >= r.afterStill;
    }
    EXPECT_TRUE(before && after) << plat::json::write(at(s, "frameCodes")).value_or("");
  }
  // Sharpening bursts run in the still periods when a plan is on.
  if (std::string(r.plan) != "off") {
    EXPECT_GE(intAt(at(pipeline, "sharpen"), "bursts"), 1) << lines[0];
  } else {
    EXPECT_EQ(intAt(at(pipeline, "sharpen"), "bursts"), 0) << lines[0];
    EXPECT_EQ(intAt(s, "sharpFrames"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StreamSwitch,
    ::testing::Values(StreamRun{.name = "H264", .codec = "h264", .seconds = "2", .cues = {"key@1"}},
                      StreamRun{.name = "HEVC", .codec = "hevc", .seconds = "2", .cues = {"key@1"}},
                      StreamRun{.name = "NoTimeAtAll", .codec = "h264", .seconds = "0"},
                      StreamRun{.name = "BurstsOfOneSecond",
                                .arguments = {"1"},
                                .codec = "h264",
                                .seconds = "3",
                                .firstStill = 120,
                                .afterStill = 240,
                                .plan = "p6.0x8"},
                      StreamRun{.name = "BurstsWithSharpeningOff",
                                .arguments = {"1", "off"},
                                .codec = "h264",
                                .seconds = "3",
                                .firstStill = 120,
                                .afterStill = 240}),
    [](const auto& info) { return std::string(info.param.name); });

// The sender hangs up half a second in: the link stops writing, and the run
// goes on to its end and reports its counters with status 0.
TEST(StreamSwitchSenderGone, TheRunGoesOnAndReportsItsCounters) {
  SenderProcess sender(SenderSetup{.cues = {"close@0.5"}, .seconds = 120});
  ASSERT_TRUE(sender.waitListening());
  SwitchRun run = runSwitch({"--selftest-stream", "h264", "2", sender.socketPath()}, 120);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = splitLines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  auto parsed = plat::json::parse(lines[0]);
  ASSERT_TRUE(parsed && parsed.value->isDict()) << lines[0];
  const plat::Value& pipeline = at(*parsed.value, "pipeline");

  auto summary = sender.summary(30);
  ASSERT_TRUE(summary) << sender.stdErr();
  EXPECT_EQ(at(*summary, "closedBy"), plat::Value("close"));
  // Frames went on being encoded after the hang-up; none of them arrived.
  EXPECT_GT(intAt(pipeline, "sentAUs"), intAt(*summary, "stripes")) << lines[0];
}

}  // namespace
}  // namespace pelio::test
