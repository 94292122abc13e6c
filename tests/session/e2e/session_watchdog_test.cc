// The session watchdog in a running agent: the frames queue of the
// session's pipeline is wedged (every sample waits on it), so neither a
// capture callback nor the heartbeat marks the liveness clock. After the
// watchdog's 15 s it puts the desktop back on its own queue, and the
// session ends as stalled with a teardown that does not wait for the
// wedged queue. The agent lives on.
#include <gtest/gtest.h>

#include "agent/json_output.h"
#include "platform/core/knob.h"
#include "tests/session/e2e/session_fixture.h"
#include "tests/support/files.h"
#include "tests/support/test_time.h"

namespace pelio::test {
namespace {

using SessionWatchdogE2ETest = SessionE2ETest;

TEST_F(SessionWatchdogE2ETest, AWedgedFramesQueueEndsTheSessionAsStalledWithTheDesktopRestored) {
  startSender();
  startDrawer();
  runSession(smallDisplay());
  ASSERT_TRUE(waitStreaming()) << agent_.agentLog();
  plat::knob::set("cap.deliver", "hang");
  const auto wedged = SteadyClock::now();

  // The idle limit is 15 s from the last mark; the wait allows for a
  // loaded machine on top of that.
  const plat::Value r = result("s1", 15 + wait(15));
  const double took = secondsSince(wedged);
  ASSERT_TRUE(r.isDict()) << agent_.agentLog();
  EXPECT_GT(took, 14.0) << "the watchdog fired before its idle limit";
  expectTornDown(r, "session watchdog: no capture callbacks or pipeline heartbeat for 15 s");
  EXPECT_EQ(textOf(r, "failure"), "session_stalled");
  EXPECT_FALSE(has(r, "error"));
  ASSERT_NE(r.find("captureRestarts"), nullptr);
  EXPECT_EQ(r.find("captureRestarts")->asInt(), 0);
  // The watchdog had put the desktop back before the teardown looked: the
  // teardown's own restoration found nothing to change.
  const plat::Value* restore = r.find("restore");
  ASSERT_NE(restore, nullptr);
  ASSERT_NE(restore->find("changed"), nullptr) << jsonString(*restore);
  EXPECT_EQ(restore->find("changed")->asBool(), false) << jsonString(*restore);
  // The wedged queue does not answer the teardown's bounded read.
  const plat::Value* pipeline = r.find("pipeline");
  ASSERT_NE(pipeline, nullptr);
  EXPECT_EQ(textOf(*pipeline, "error"), "pipeline cleanup deadline") << jsonString(*pipeline);

  const std::string log = agent_.agentLog();
  const size_t fired = log.find("WATCHDOG: no capture callback or pipeline heartbeat for 15.0 s; restoring desktop");
  const size_t teardown = log.find("failure/end: session watchdog");
  ASSERT_NE(fired, std::string::npos) << log;
  ASSERT_NE(teardown, std::string::npos);
  EXPECT_LT(fired, teardown) << "the watchdog fires first, the teardown follows";

  // The emergency deadline was disarmed with the session: the agent is
  // still there (not gone with status 70) and answers, with the queue
  // wedged and once it is let go.
  EXPECT_FALSE(agent_.waitExit(wait(3)).has_value()) << "the agent ended: " << log;
  expectAgentAnswers("status-wedged");
  plat::knob::clear("cap.deliver");
  expectAgentAnswers("status-released");
  EXPECT_EQ(countOf(agent_.agentLog(), "WATCHDOG:"), 1) << agent_.agentLog();
}

}  // namespace
}  // namespace pelio::test
