// "--selftest-video" as the process entry runs it: the exact lines and
// status of a run on both encoders, and of runs in which a knob takes the
// HEVC encoder away or drops every encoder output, each ending at the
// check that guards it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/selftest/support/switch_support.h"
#include "tests/support/files.h"

namespace pelio::test {
namespace {

struct VideoRun {
  const char* name;
  const char* knobs;  // PLAT_KNOBS of the program; "" for none
  int status;
  std::vector<std::string> out;  // every line of standard output
  std::string failure;           // the last line of standard error; "" for none expected
};

void PrintTo(const VideoRun& r, std::ostream* os) { *os << r.name; }

const std::string kH264Line = "video selftest: h264 2 frames / 4 stripe AUs delivered";
const std::string kHEVCLine = "video selftest: hevc 2 frames / 4 stripe AUs delivered";

class VideoSwitch : public ::testing::TestWithParam<VideoRun> {};

TEST_P(VideoSwitch, PrintsItsLinesAndEndsWithItsStatus) {
  const VideoRun& r = GetParam();
  // A pass takes about a second; a dropped frame waits out its 3 s limit.
  SwitchRun run = runSwitch({"--selftest-video"}, 60, r.knobs);
  EXPECT_EQ(run.status, r.status) << run.err;
  EXPECT_EQ(splitLines(run.out), r.out) << run.err;
  if (!r.failure.empty()) {
    std::vector<std::string> err = splitLines(run.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), r.failure);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, VideoSwitch,
    ::testing::Values(
        VideoRun{"BothCodecs", "", 0, {kH264Line, kHEVCLine, "video selftest: 52 checks passed"}, ""},
        VideoRun{"NoHEVCEncoder", "media.enc.hevc=unavailable", 1, {kH264Line}, "encoder hevc"},
        // Every output dropped: no frame reaches the link.
        VideoRun{"OutputsDropped", "media.enc.dropped=1", 1, {}, "video selftest: h264: frame 1 not delivered in 3 s"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelio::test
