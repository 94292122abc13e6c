// Every way out of a streaming session that the host or the sender
// chooses: the cancel file, the stop file, the link closing, the time
// limit and SIGTERM to the agent. Each ends with its own end text, the
// desktop put back, the virtual display gone, the saved arrangement's file
// deleted, one end event, and the result file in the control directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "agent/json_output.h"
#include "tests/session/e2e/session_fixture.h"
#include "tests/support/test_time.h"

namespace pelio::test {
namespace {

namespace fs = std::filesystem;

enum class Way { cancelFile, stopFile, cancelAndStopFile, linkClosed, timeLimit, sigterm };

struct WayOut {
  const char* name;
  Way way;
  // The end texts this way out may give; the first is the usual one.
  std::vector<std::string> ends;
};

void PrintTo(const WayOut& w, std::ostream* os) { *os << w.name; }

class WaysOutTest : public SessionE2ETest, public ::testing::WithParamInterface<WayOut> {};

TEST_P(WaysOutTest, EndsWithItsTextAndTheDesktopPutBack) {
  const WayOut& w = GetParam();
  SenderSetup sender;
  if (w.way == Way::linkClosed) sender.cues = {cueAt("close", 2.0)};
  startSender(sender);
  plat::Dict args = smallDisplay();
  if (w.way == Way::timeLimit) args["maxSeconds"] = plat::Value(1.5);
  // A stop file left from before never ends the next session.
  if (w.way == Way::stopFile) stopFile();
  runSession(args);
  ASSERT_TRUE(waitStreaming()) << agent_.agentLog();

  switch (w.way) {
    case Way::cancelFile:
      cancel();
      break;
    case Way::stopFile:
      // Four ticks at least: the old stop file has been removed, not seen.
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      ASSERT_FALSE(fs::exists(agent_.ctl() / "s1.result.json")) << "a stop file from before ended the session";
      stopFile();
      break;
    case Way::cancelAndStopFile:
      stopFile();
      cancel();
      break;
    case Way::sigterm:
      agent_.signal(SIGTERM);
      break;
    case Way::linkClosed:
    case Way::timeLimit:
      break;
  }
  const plat::Value r = result();
  ASSERT_TRUE(r.isDict()) << "no result file in the control directory";
  const std::string end = textOf(r, "end");
  EXPECT_NE(std::find(w.ends.begin(), w.ends.end(), end), w.ends.end()) << "end " << end;
  expectTornDown(r, end);
  EXPECT_FALSE(has(r, "error")) << "the loop's ways out add no error: " << jsonString(r);
  EXPECT_FALSE(has(r, "failure"));
  ASSERT_NE(r.find("captureRestarts"), nullptr);
  EXPECT_EQ(r.find("captureRestarts")->asInt(), 0);
  EXPECT_FALSE(fs::exists(agent_.ctl() / "s1.cancel")) << "the cancel file outlived its session";

  switch (w.way) {
    case Way::stopFile:
      EXPECT_FALSE(fs::exists(agent_.tmp() / "session-stop")) << "the stop file that ended the session stayed";
      break;
    case Way::cancelAndStopFile:
      // The cancel file is tested first; the stop file is then not taken.
      EXPECT_TRUE(fs::exists(agent_.tmp() / "session-stop"));
      break;
    case Way::timeLimit: {
      const plat::Value* seconds = r.find("seconds");
      ASSERT_TRUE(seconds && seconds->asNumber());
      EXPECT_GT(*seconds->asNumber(), 1.5);
      break;
    }
    default:
      break;
  }

  const plat::Value summary = senderSummary();
  ASSERT_TRUE(summary.isDict());
  EXPECT_EQ(textOf(summary, "closedBy"), w.way == Way::linkClosed ? "close" : "peer");
  EXPECT_GT(intOf(summary, "frames"), 0);
  EXPECT_EQ(intOf(summary, "decodeErrors"), 0);

  if (w.way == Way::sigterm) {
    // The agent leaves once the running command has written its result.
    EXPECT_EQ(agent_.waitExit(wait(5)), 0) << agent_.agentLog();
  } else {
    expectAgentAnswers();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Session, WaysOutTest,
    ::testing::Values(WayOut{"CancelFile", Way::cancelFile, {kWithdrawn}},
                      WayOut{"StopFile", Way::stopFile, {"stop file"}},
                      WayOut{"CancelFileBeatsStopFile", Way::cancelAndStopFile, {kWithdrawn}},
                      // The loop mostly waits for its next tick when the
                      // close arrives (the stream ends: "?"); while it works
                      // on a tick it sees the stop flag instead.
                      WayOut{"LinkClosed", Way::linkClosed, {"?", kWithdrawn, "pelio-host closed the stream"}},
                      WayOut{"TimeLimit", Way::timeLimit, {"maxSeconds"}},
                      WayOut{"Sigterm", Way::sigterm, {kWithdrawn}}),
    [](const ::testing::TestParamInfo<WayOut>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelio::test
