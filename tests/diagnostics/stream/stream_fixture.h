#pragma once

// The "stream" command end to end: the real pelio-capture on private
// directories and its own desktop, the motion helper stand-in from its
// bundle, and the sender program listening on a socket of the test, driven
// through command files; readers of the result, the run's folder and the
// sender's summary, and the check that nothing of the run is left.
//
//   startSender({"--expect", "stream", "--run", "st1"});
//   runStream(shortRun());                    // "sock" is the sender's
//   plat::Value r = result();                 // ctl/st1.result.json
//   expectNothingLeft();
//
// Every gtest case runs in its own process with its own desktop and knobs;
// the fixture opens the desktop before any knob is set, so they reach the
// agent and the helper. Under TSan (PELIO_STREAM_E2E_TSAN) every wait is
// stretched by slowFactor().
//
// Threads: the test's thread only. Destruction: knobs cleared, the agent
// and the sender killed when still running.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/value.h"
#include "tests/agent/agent_process.h"
#include "tests/support/sender_process.h"

namespace pelio::test {

double streamSlowFactor();

// Short phases (0.5 + 2 + 0.5 + 0.5 s) on an 800 x 500 pt HiDPI 120 Hz
// virtual display: 1600 x 1000 pixels, two stripes.
plat::Dict shortRun();

// The text or number of a key ("" / -1 when absent or of another kind).
std::string textAt(const plat::Value& v, std::string_view key);
int64_t intAt(const plat::Value& v, std::string_view key);
const plat::Array& arrayAt(const plat::Value& v, std::string_view key);
std::vector<std::string> keysOfValue(const plat::Value& v);
// Whether the pipeline's half-rate guard was on in a result.
bool guardEnabled(const plat::Value& result);
// The JSON lines of a file.
std::vector<plat::Value> jsonLines(const std::filesystem::path& file);
// The names ("event") of the monitor's events in a result.
std::vector<std::string> eventKinds(const plat::Value& result);

class StreamE2ETest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The sender with these further arguments, listening.
  void startSender(std::vector<std::string> extra, std::vector<std::string> cues = {});
  // The "stream" command file `id`.cmd.json; "sock" is the sender's unless
  // the arguments name one or there is no sender.
  void runStream(plat::Dict args, const std::string& id = "st1");
  // The result file once it is there (null when it did not come).
  plat::Value result(const std::string& id = "st1", double seconds = 60) const;
  plat::Value senderSummary(double seconds = 30);
  std::filesystem::path runDir(const std::string& id = "st1") const;

  // No virtual display of this system on line, no helper process of the
  // agent, and the agent still answering.
  void expectNothingLeft();

  double wait(double seconds) const { return seconds * streamSlowFactor(); }

  AgentProcess agent_;
  std::unique_ptr<SenderProcess> sender_;
};

}  // namespace pelio::test
