// The soak test through the real agent on this case's desktop: the stream
// starts, a stop by the system, the pause around a long command, the
// soak-control self-test, and bad input.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "platform/core/knob.h"
#include "tests/diagnostics/soak/soak_agent_fixture.h"
#include "tests/diagnostics/soak/soak_fixture.h"

namespace pelio::test {
namespace {

using SoakAgent = SoakAgentFixture;

TEST_F(SoakAgent, TheStreamStartsAndAStopByTheSystemIsReported) {
  startAgent();
  EXPECT_EQ(textAt(run("s1", R"({"cmd":"soak-start"})"), "soak"), "started");
  ASSERT_TRUE(waitForEvents("stream-started", 1)) << testing::PrintToString(kinds());
  plat::knob::set("cap.stopWithError", "now");
  ASSERT_TRUE(waitForEvents("stream-stopped", 1)) << testing::PrintToString(kinds());
  plat::knob::clear("cap.stopWithError");
  const plat::Value stopped = eventsOf("stream-stopped").back();
  EXPECT_EQ(*stopped.find("code"), plat::Value(-3821));
  EXPECT_EQ(textAt(stopped, "domain"), "PlatScreenCaptureErrorDomain");
  EXPECT_NE(textAt(stopped, "error").find("the stream was stopped by the system"), std::string::npos);
  // Still on, waiting for its next minute report.
  EXPECT_EQ(*run("st", R"({"cmd":"status"})").find("soakActive"), plat::Value(true));
  expectCleanExit();
  EXPECT_EQ(kinds(), (std::vector<std::string>{"soak-start", "stream-started", "stream-stopped",
                                                          "soak-stop"}));
}

// A long command has the screen to itself: the soak test stops before it
// with "test <id>" and starts again, with a new stream, after it.
TEST_F(SoakAgent, ALongCommandPausesTheSoakTest) {
  startAgent();
  run("s1", R"({"cmd":"soak-start"})");
  ASSERT_TRUE(waitForEvents("stream-started", 1));
  const plat::Value modes = run(
      "m1", R"({"cmd":"modes","args":{"candidates":[{"hiDPI":0,"modes":[[640,400,60]],"wantHz":60}]}})", 30);
  ASSERT_TRUE(modes.isDict()) << agent_.agentLog();
  ASSERT_TRUE(waitForEvents("stream-started", 2)) << testing::PrintToString(kinds());
  EXPECT_EQ(kinds(),
            (std::vector<std::string>{"soak-start", "stream-started", "soak-stop", "soak-start", "stream-started"}));
  EXPECT_EQ(textAt(eventsOf("soak-stop").front(), "reason"), "test m1");
  expectCleanExit();
}

// The self-test's one event reaches the log before the process ends.
TEST_F(SoakAgent, TheSoakControlSelfTestPassesAndLeavesItsEvent) {
  ASSERT_TRUE(agent_.start({"--selftest-soak-control"}));
  EXPECT_EQ(agent_.waitExit(10.0), 0) << agent_.stdErr();
  const auto lines = events();
  ASSERT_EQ(lines.size(), 1u) << agent_.eventLog();
  EXPECT_EQ(textAt(lines[0], "kind"), "soak-stop");
  EXPECT_EQ(textAt(lines[0], "reason"), "offscreen selftest");
  EXPECT_EQ(agent_.stdErr().find("failed"), std::string::npos) << agent_.stdErr();
}

// Arguments the soak commands do not take are ignored; a time limit that
// is not a usable number is read by its rule; nothing ends the agent.
TEST_F(SoakAgent, BadInputIsHandled) {
  // Before the agent starts, which inherits it; clamped to 0.1 s.
  ::setenv("PELIO_CAPTURE_START_TIMEOUT", "-5", 1);
  plat::knob::set("cap.start", "late:600");
  startAgent();
  ::unsetenv("PELIO_CAPTURE_START_TIMEOUT");
  EXPECT_EQ(textAt(run("a", R"({"cmd":"soak-start","args":"nonsense"})"), "soak"), "started");
  EXPECT_EQ(textAt(run("b", R"({"cmd":"soak-start","args":{"reason":7,"seconds":-1}})"), "soak"), "started");
  ASSERT_TRUE(waitForEvents("stream-start-failed", 1)) << testing::PrintToString(kinds());
  EXPECT_NE(textAt(eventsOf("stream-start-failed").back(), "error").find("capture start timed out"),
            std::string::npos);
  EXPECT_EQ(textAt(run("c", R"({"cmd":"soak-stop","args":[1,2,3]})"), "soak"), "stopped");
  EXPECT_EQ(textAt(run("d", R"({"cmd":"soak-stop","reason":"mine"})"), "soak"), "stopped");
  EXPECT_EQ(*run("st", R"({"cmd":"status"})").find("soakActive"), plat::Value(false));
  expectCleanExit();
  const auto stops = eventsOf("soak-stop");
  ASSERT_EQ(stops.size(), 2u);
  for (const auto& s : stops) EXPECT_EQ(textAt(s, "reason"), "command");
  EXPECT_EQ(eventsOf("soak-start").size(), 1u);
}

}  // namespace
}  // namespace pelio::test
