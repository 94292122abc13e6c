#pragma once

// The diagnostic commands end to end: the real agent on private
// directories of the case, driven through command files, with the motion
// helper stand-in from its bundle on the virtual display the command
// makes; readers of what a command leaves, and the checks every way out
// must pass.
//
//   class CursorE2ETest : public DiagnosticE2ETest {};
//   TEST_F(CursorE2ETest, X) {
//     plat::Value r = runCommandFile("cursor", {{"vd", hiDPIDisplay()}}, "c1", 90);
//     EXPECT_EQ(keysOf(at(r, "shape"))...);
//     expectLeftClean();
//   }
//
// Every gtest case runs in its own process with its own desktop, which the
// agent and the helper inherit; SetUp opens it before any knob is set, so
// knobs reach both. Threads: the test's thread only. Destruction: the
// agent is killed when still running; knobs are cleared first. TearDown
// fails the case on a sanitizer report from the agent or a motion helper.
//
// Under TSan (PELIO_DIAGNOSTIC_E2E_TSAN) the agent runs several times
// slower: slow() stretches the waits.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"
#include "tests/support/agent_process.h"

namespace pelio::test {

// 3 in a TSan build, else 1.
double slow();

// The test display: 800 × 500 pt at two pixels per point, 120 Hz.
plat::Dict hiDPIDisplay();

// The keys of an object, sorted; a key's value or null.
std::vector<std::string> keysOf(const plat::Value& v);
const plat::Value& at(const plat::Value& v, std::string_view key);

// Fails the case when `text` (a child's standard error or log) holds a
// sanitizer's report; the children of a sanitizer build do not all end on
// one (a thread-checker report does not), so their output is read.
void expectNoSanitizerReport(const std::string& who, const std::string& text);

class DiagnosticE2ETest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Drops the command file `id`.cmd.json for `cmd` with exactly these
  // arguments and gives its result once written: null when none came
  // within `seconds` (stretched by slow()).
  plat::Value runCommandFile(const std::string& cmd, const plat::Dict& args, const std::string& id, double seconds);

  std::filesystem::path resultsDir(const std::string& id) const;

  // What every way out leaves: no virtual display of this system, no
  // helper window, and an agent that still answers and never ended.
  void expectLeftClean();

  AgentProcess agent_;
  int statusChecks_ = 0;
};

}  // namespace pelio::test
