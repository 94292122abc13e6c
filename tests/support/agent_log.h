#pragma once

// The agent log of a test that runs agent code in its own process: the
// agent's directories are pointed at the test's private root before
// anything logs, and what the code under test logged is read back.
//
//   void SetUp() override { test::useOwnAgentDirectories("display_tests"); }
//   EXPECT_TRUE(test::waitForLog("display retirement id=", 5.0));
//   EXPECT_EQ(test::logCount("released after"), 1);

#include <string>
#include <string_view>

namespace pelio::test {

// Sets this process's command line to fresh --logs, --support and --tmp
// directories (the support directory not made yet). Call before the first
// log line: the paths are fixed on first use.
void useOwnAgentDirectories(std::string_view program);

// The agent log's text once its queued lines are written (waiting at most
// 2 s for them); empty when nothing was logged.
std::string agentLogText();

// Whether the agent log holds `text`, polling every 10 ms for `seconds`.
bool waitForLog(const std::string& text, double seconds);

// How many times `text` occurs in the agent log, overlapping ones included.
int logCount(const std::string& text);

}  // namespace pelio::test
