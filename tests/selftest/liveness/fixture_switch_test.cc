// A synthetic pipeline that cannot get its encoders ends its self-test
// before any frame: the failure line names the codec.

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/selftest/support/switch_support.h"
#include "tests/support/files.h"

namespace pelio::test {
namespace {

struct FixtureFault {
  const char* name;
  const char* selfTest;
  const char* knobs;
  const char* line;
  friend void PrintTo(const FixtureFault& c, std::ostream* os) { *os << c.name; }
};

class FixtureSwitch : public ::testing::TestWithParam<FixtureFault> {};

TEST_P(FixtureSwitch, EndsWithTheEncoderLine) {
  const FixtureFault& c = GetParam();
  SwitchRun run = runSwitch({c.selfTest}, 30, c.knobs);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  const std::vector<std::string> lines = splitLines(run.err);
  EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << run.err;
}

// The stress test builds its H.264 fixture first, so a missing HEVC encoder
// is found with one fixture already made.
INSTANTIATE_TEST_SUITE_P(
    Codecs, FixtureSwitch,
    ::testing::Values(FixtureFault{"IdleWithoutH264", "--selftest-idle-watchdog", "media.enc.h264=unavailable",
                                   "encoder h264"},
                      FixtureFault{"StressWithoutH264", "--selftest-bitrate-stress", "media.enc.h264=unavailable",
                                   "encoder h264"},
                      FixtureFault{"StressWithoutHevc", "--selftest-bitrate-stress", "media.enc.hevc=unavailable",
                                   "encoder hevc"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelio::test
