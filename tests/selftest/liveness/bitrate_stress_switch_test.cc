// The bitrate stress self-test: two pipelines, H.264 and HEVC, under a new
// bitrate every 20 ms keep delivering complete frames; an encoder that goes
// silent for 3 s while the bitrate keeps changing is caught.

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/selftest/liveness/switch_support.h"
#include "tests/support/files.h"

namespace pelio::test {
namespace {

struct PassLine {
  std::string codec;
  long updates = 0, submitted = 0, delivered = 0;
};

std::vector<PassLine> passLines(const std::string& out) {
  static const std::regex line(
      "bitrate stress: (h264|hevc) 30\\.5 s, ([0-9]+) bitrate updates, ([0-9]+) submitted frames, ([0-9]+) "
      "complete two-stripe frames, no 2 s stall");
  std::vector<PassLine> found;
  for (const std::string& text : splitLines(out)) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) return {};  // every line must be one
    found.push_back({m[1], std::stol(m[2]), std::stol(m[3]), std::stol(m[4])});
  }
  return found;
}

TEST(BitrateStressSwitch, BothCodecsKeepDelivering) {
  SwitchRun run = runSwitch({"--selftest-bitrate-stress"}, 100);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<PassLine> lines = passLines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[0].codec, "h264");
  EXPECT_EQ(lines[1].codec, "hevc");
  for (const PassLine& l : lines) {
    EXPECT_GT(l.updates, 1000) << l.codec;
    EXPECT_GT(l.delivered, 500) << l.codec;
    EXPECT_LE(l.delivered, l.submitted) << l.codec;
    EXPECT_EQ(l.updates, lines[0].updates);
    EXPECT_EQ(l.submitted, lines[0].submitted);
  }
}

// One encoder output held for 3 s: that pipeline delivers nothing meanwhile,
// while every bitrate update still renews the link's progress mark.
TEST(BitrateStressSwitch, ASilentEncoderIsAStall) {
  SwitchRun run = runSwitch({"--selftest-bitrate-stress"}, 100, "media.enc.latencyMs@1=3000");
  EXPECT_EQ(run.status, 1) << run.err;
  static const std::regex failed(
      "bitrate stress FAILED: (h264|hevc) no complete striped frame delivered for 2 s after ([0-9]+) updates\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(run.out, m, failed)) << run.out;
  // It ends about 2 s in, long before the 30.5 s of the run.
  EXPECT_LT(std::stol(m[2]), 1000) << run.out;
}

}  // namespace
}  // namespace pelio::test
