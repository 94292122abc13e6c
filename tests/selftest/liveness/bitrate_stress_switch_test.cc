// The bitrate stress self-test: two pipelines, H.264 and HEVC, under a new
// bitrate every 20 ms keep delivering complete frames; an encoder that goes
// silent for 3 s while the bitrate keeps changing is caught.

#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/selftest/support/switch_support.h"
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

// Mbit/s -> how often a pipeline logged that total as taken from the host.
std::map<long, long> loggedTotals(const std::string& err) {
  static const std::regex taken("stream: bitrate ([0-9]+)\\.0 Mbit/s from the host");
  std::map<long, long> seen;
  for (const std::string& text : splitLines(err)) {
    std::smatch m;
    if (std::regex_search(text, m, taken)) ++seen[std::stol(m[1])];
  }
  return seen;
}

// Update k asks (k mod 60 + 10) Mbit/s of both pipelines: 11, 12, ... 69,
// 10, 11, ..., never outside 10 to 69, where the encoders would refuse it.
std::map<long, long> askedTotals(long updates, long pipelines) {
  std::map<long, long> asked;
  for (long k = 1; k <= updates; ++k) asked[k % 60 + 10] += pipelines;
  return asked;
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
  // Each step waits at least its period since the last: at most one frame
  // per 1/60 s and one update per 20 ms of the 30.5 s (1830 and 1525, and
  // one for a truncated tick), and so more frames than updates.
  EXPECT_LE(lines[0].submitted, 1831);
  EXPECT_LE(lines[0].updates, 1526);
  EXPECT_GT(lines[0].submitted, lines[0].updates);
  // Every update reached both pipelines with its own total, and each took it.
  EXPECT_EQ(loggedTotals(run.err), askedTotals(lines[0].updates, 2));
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
