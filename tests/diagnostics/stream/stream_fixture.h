#pragma once

// The "stream" command end to end, on the diagnostic commands' shared
// fixture (the agent through command files on the case's desktop, the
// motion helper stand-in, the checks every way out must pass), with the
// sender program listening on a socket of the test; the command file is
// dropped without waiting, so a case may set knobs while the run goes on.
//
//   startSender({"--expect", "stream", "--run", "st1"});
//   runStream(shortRun());                    // "sock" is the sender's
//   plat::Value r = result();                 // ctl/st1.result.json
//   expectNothingLeft();
//
// Threads: the test's thread only. Destruction: the sender is killed when
// still running; TearDown fails the case on a sanitizer report from it too.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/value.h"
#include "tests/diagnostics/support/diagnostic_e2e.h"
#include "tests/support/sender_process.h"

namespace pelio::test {

// Short phases (0.5 + 2 + 0.5 + 0.5 s) on the test display (1600 x 1000
// pixels, two stripes) at 10 Mbit/s.
plat::Dict shortRun();

// The text or integer of a key ("" / -1 when absent or of another kind),
// an array (empty when absent).
std::string textAt(const plat::Value& v, std::string_view key);
int64_t intAt(const plat::Value& v, std::string_view key);
const plat::Array& arrayAt(const plat::Value& v, std::string_view key);
// Whether the pipeline's half-rate guard was on in a result.
bool guardEnabled(const plat::Value& result);
// The JSON lines of a file.
std::vector<plat::Value> jsonLines(const std::filesystem::path& file);
// The names ("event") of the monitor's events in a result.
std::vector<std::string> eventKinds(const plat::Value& result);

class StreamE2ETest : public DiagnosticE2ETest {
 protected:
  void TearDown() override;

  // The sender with these further arguments, listening.
  void startSender(std::vector<std::string> extra, std::vector<std::string> cues = {});
  // Drops the "stream" command file `id`.cmd.json; "sock" is the sender's
  // unless the arguments name one or there is no sender.
  void runStream(plat::Dict args, const std::string& id = "st1");
  // The result file once it is there (null when it did not come).
  plat::Value result(const std::string& id = "st1", double seconds = 60) const;
  plat::Value senderSummary(double seconds = 30);
  std::filesystem::path runDir(const std::string& id = "st1") const { return resultsDir(id); }

  // expectLeftClean, and no helper process of the agent left either.
  void expectNothingLeft();

  double wait(double seconds) const { return seconds * slow(); }

  std::unique_ptr<SenderProcess> sender_;
};

}  // namespace pelio::test
