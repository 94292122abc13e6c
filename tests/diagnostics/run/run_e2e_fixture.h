#pragma once

// The "run" command end to end: the real agent on private directories of
// the case, driven through command files, with the motion helper stand-in
// from its bundle drawing on an 800 × 500 pt HiDPI 120 Hz virtual display;
// and readers of what a run leaves (result, results folder, frames.csv).
//
//   plat::Value r = runCommand({{"codec", "none"}, {"motionSeconds", 2.0}});
//   std::vector<FrameRow> rows = frames();
//   expectLeftClean();
//
// Every gtest case runs in its own process with its own desktop, which the
// agent and the helper inherit; SetUp opens it before any knob is set, so
// knobs reach both. Threads: the test's thread only. Destruction: the
// agent is killed when still running; knobs are cleared first.
//
// Under TSan (PELIO_RUN_E2E_TSAN) the agent runs several times slower:
// slow() stretches every wait and the phases that must hold many frames.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/value.h"
#include "tests/agent/agent_process.h"

namespace pelio::test {

// 3 in a TSan build, else 1.
double slow();

// The test display: 800 × 500 pt at two pixels per point, 120 Hz.
plat::Dict hiDPIDisplay();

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

// The keys of an object, sorted; a key's value or null.
std::vector<std::string> keysOf(const plat::Value& v);
const plat::Value& at(const plat::Value& v, std::string_view key);

class RunE2ETest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs one "run" command with these arguments (shortPhases() and the
  // test display beneath them unless given) and gives its result: null
  // when none came in time.
  plat::Value runCommand(plat::Dict args, const std::string& id = "r1");
  // The same arguments exactly as given.
  plat::Value runExactly(const plat::Dict& args, const std::string& id = "r1");

  std::filesystem::path resultsDir(const std::string& id = "r1") const;
  std::vector<FrameRow> frames(const std::string& id = "r1") const;

  // What every way out leaves: no virtual display of this system, no
  // helper window, and an agent that still answers and never ended.
  void expectLeftClean();

  AgentProcess agent_;
  int statusChecks_ = 0;
};

}  // namespace pelio::test
