// The capture-start and session-watchdog self-tests as the entry runs them.
// Their faults lie inside the agent's own code (the wait's rules, the
// staleness rule, the watchdog's queue), which no knob reaches: the cases
// show the passing run with its exact lines and its measurements in time.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/selftest/support/switch_support.h"
#include "tests/support/files.h"

namespace pelio::test {
namespace {

TEST(CaptureStartSwitch, PassesItsEightCasesInOrder) {
  SwitchRun run = runSwitch({"--selftest-capture-start"}, 30);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "capture start selftest: 8 cases passed (never, late, no first frame, withdrawal, success, error, "
            "frames before completion, complete striped frame)\n");
  std::vector<std::string> cases;
  const std::string marker = "capture start selftest case: ";
  for (const std::string& line : splitLines(run.log)) {
    if (auto at = line.find(marker); at != std::string::npos) cases.push_back(line.substr(at + marker.size()));
  }
  EXPECT_EQ(cases, (std::vector<std::string>{"never", "late", "no-frame", "cancel", "success", "error",
                                             "frames-first"}));
  // Seven waits of at most 0.2 s and the late case's 0.6 s.
  EXPECT_LT(run.seconds, 10);
}

}  // namespace
}  // namespace pelio::test
