#pragma once

// The "run" command end to end, on the diagnostic commands' shared fixture
// (the real agent through command files, the motion helper stand-in, an
// 800 × 500 pt HiDPI 120 Hz display), with readers of what a run leaves.
//
//   plat::Value r = runCommand({{"codec", "none"}, {"motionSeconds", 2.0}});
//   std::vector<FrameRow> rows = frames();
//   expectLeftClean();
//
// Threads: the test's thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/value.h"
#include "tests/diagnostics/support/diagnostic_e2e.h"

namespace pelio::test {

// Short phases, so a case lasts a few seconds: warmup 0.3, motion 1,
// settle 0.2, idle 0.3 s.
plat::Dict shortPhases();

// One row of "frames.csv", its sixteen fields in order.
struct FrameRow {
  int64_t i = 0, phase = 0, status = 0;
  uint64_t displayTime = 0, arrival = 0, pts = 0, submit = 0, encOut = 0, readDone = 0;
  int64_t encBytes = 0, encStatus = 0, key = 0, counter = 0, ndirty = 0;
  std::string dirty, extra;
};

// The rows of a frames.csv text; fails the test on a malformed line.
std::vector<FrameRow> parseFrames(const std::string& csv);

class RunE2ETest : public DiagnosticE2ETest {
 protected:
  // Runs one "run" command with these arguments (shortPhases() and the
  // test display beneath them unless given) and gives its result: null
  // when none came in time.
  plat::Value runCommand(plat::Dict args, const std::string& id = "r1");

  std::filesystem::path resultsDir(const std::string& id = "r1") const {
    return DiagnosticE2ETest::resultsDir(id);
  }
  std::vector<FrameRow> frames(const std::string& id = "r1") const;
};

}  // namespace pelio::test
