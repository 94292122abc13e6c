// The agent's own minute report, on its real 60 s timer (slow): the
// running stream's report with every field and the frames it counted.
#include <gtest/gtest.h>

#include "tests/diagnostics/soak/soak_agent_fixture.h"
#include "tests/diagnostics/soak/soak_fixture.h"

namespace pelio::test {
namespace {

using SoakAgentMinute = SoakAgentFixture;

TEST_F(SoakAgentMinute, TheFirstReportComesAMinuteAfterTheStart) {
  startAgent();
  run("s1", R"({"cmd":"soak-start"})");
  ASSERT_TRUE(waitForEvents("stream-started", 1));
  // 60 s and the timer's leeway of 1 s, with room for a loaded machine.
  ASSERT_TRUE(waitForEvents("minute", 1, 75)) << testing::PrintToString(kinds());
  const plat::Value m = eventsOf("minute").front();
  EXPECT_EQ(keysOf(m), (std::vector<std::string>{"frames", "kind", "lastFrameAgeS", "mainDisplayAsleep",
                                                 "newPromptWindows", "onConsole", "pid", "preflight",
                                                 "promptWindows", "restarts", "screenLocked", "shareableContent",
                                                 "stream", "ts", "uptimeS"}));
  EXPECT_EQ(textAt(m, "stream"), "running");
  EXPECT_EQ(textAt(m, "shareableContent"), "ok");
  EXPECT_EQ(*m.find("restarts"), plat::Value(0));
  EXPECT_GE(m.find("uptimeS")->asInt().value_or(0), 59);
  const plat::Value* complete = m.find("frames")->find("complete");
  ASSERT_NE(complete, nullptr) << m.description();
  EXPECT_GE(complete->asInt().value_or(0), 1);
  ASSERT_TRUE(m.find("lastFrameAgeS")->isInt());
  EXPECT_LE(*m.find("lastFrameAgeS")->asInt(), 5);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"soak-start", "stream-started", "minute"}));
  expectCleanExit();
}

}  // namespace
}  // namespace pelio::test
