#pragma once

// The agent log of a display test: each test process points "--logs" at a
// directory of its own before anything logs, and reads back what the code
// under test wrote there.
//
//   void SetUp() override { test::useTestLogs(); }
//   EXPECT_TRUE(test::waitForLog("display retirement id=", 5.0));

#include <string>

namespace pelio::test {

// Sets this process's command line to a fresh logs directory. Call before
// the first log line (the paths are fixed on first use).
void useTestLogs();

// The agent log's text once its queued lines are written (waiting at most
// 2 s for them).
std::string agentLogText();

// Whether the agent log holds `text`, polling every 10 ms for `seconds`.
bool waitForLog(const std::string& text, double seconds);

// How many times `text` occurs in the agent log.
int logCount(const std::string& text);

}  // namespace pelio::test
