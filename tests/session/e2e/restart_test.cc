// A capture that the system stops during a session: restarted on the same
// pipeline (no new configuration, the arrangement restored for it) up to
// five times; the sixth stop ends the session.
#include <gtest/gtest.h>

#include <thread>

#include "agent/json_output.h"
#include "platform/core/knob.h"
#include "tests/session/e2e/session_fixture.h"
#include "tests/support/files.h"
#include "tests/support/test_time.h"

namespace pelio::test {
namespace {

using CaptureRestartTest = SessionE2ETest;

// Each use stops one capture stream 300 ms after its start.
void stopCaptures(int times) { plat::knob::set("cap.stopWithError", "after:300", times); }

TEST_F(CaptureRestartTest, AStoppedCaptureIsRestartedAndTheSessionGoesOn) {
  startSender();
  startDrawer();
  stopCaptures(1);
  runSession(smallDisplay());
  ASSERT_TRUE(waitStreaming()) << agent_.agentLog();
  ASSERT_TRUE(agent_.waitForLog("session s1: capture stopped (", wait(10))) << agent_.agentLog();
  ASSERT_TRUE(agent_.waitForLog("); restart 1", wait(5)));
  ASSERT_TRUE(agent_.waitForLog("arrangement restored for restart matches=true", wait(5)));
  // Streaming again after the restart for a moment.
  std::this_thread::sleep_for(std::chrono::duration<double>(wait(1.0)));
  cancel();
  const plat::Value r = result();
  expectTornDown(r, kWithdrawn);
  ASSERT_NE(r.find("captureRestarts"), nullptr);
  EXPECT_EQ(r.find("captureRestarts")->asInt(), 1);
  EXPECT_TRUE(has(r, "restoreForRestart")) << jsonString(r);
  EXPECT_TRUE(has(r, "makeMain")) << "made main again after the restart";
  EXPECT_FALSE(has(r, "error"));
  EXPECT_EQ(countOf(agent_.agentLog(), ": streaming display "), 1) << "a restart is no configuration pass";

  const plat::Value summary = senderSummary();
  ASSERT_TRUE(summary.isDict());
  EXPECT_EQ(intOf(summary, "configs"), 1) << "no configuration message for a restart";
  EXPECT_EQ(intOf(summary, "phases"), 1) << "no phase message for a restart";
  EXPECT_EQ(intOf(summary, "decodeErrors"), 0);
  expectAgentAnswers();
}

TEST_F(CaptureRestartTest, TheSixthStopEndsTheSession) {
  startSender();
  startDrawer();
  stopCaptures(6);
  runSession(smallDisplay());
  const plat::Value r = result("s1", 30);
  ASSERT_TRUE(r.isDict()) << agent_.agentLog();
  const std::string end = textOf(r, "end");
  const std::string prefix = "capture keeps stopping: ";
  ASSERT_TRUE(end.starts_with(prefix)) << jsonString(r);
  const std::string stopError = end.substr(prefix.size());
  EXPECT_FALSE(stopError.empty());
  expectTornDown(r, end);
  ASSERT_NE(r.find("captureRestarts"), nullptr);
  EXPECT_EQ(r.find("captureRestarts")->asInt(), 6);
  EXPECT_FALSE(has(r, "error")) << "a loop's way out adds no error";
  EXPECT_FALSE(has(r, "failure"));
  const std::string log = agent_.agentLog();
  for (int n = 1; n <= 6; ++n)
    EXPECT_EQ(countOf(log, "session s1: capture stopped (" + stopError + "); restart " + std::to_string(n) + "\n"), 1)
        << "restart " << n;
  // Five restarts, each after its own stop; the sixth stop is not restarted.
  EXPECT_EQ(countOf(log, "arrangement restored for restart matches="), 5);

  const plat::Value summary = senderSummary();
  ASSERT_TRUE(summary.isDict());
  EXPECT_EQ(intOf(summary, "configs"), 1);
  expectAgentAnswers();
}

}  // namespace
}  // namespace pelio::test
