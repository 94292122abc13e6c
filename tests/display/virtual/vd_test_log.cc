/*
 * Gives each test a fresh temporary log directory and reads its agent.log back, whole or as a
 * count of matches.
 */
#include "tests/display/virtual/vd_test_log.h"

#include <fstream>
#include <sstream>

#include "agent/command_line.h"
#include "agent/log.h"
#include "agent/paths.h"
#include "tests/support/test_env.h"

namespace pelio::test {

void AgentLogTest::SetUp() {
  setCommandLine({"virtual_display_tests", std::string(kLogsOption), makeTempDir("logs").string()});
}

std::string AgentLogTest::agentLogText() {
  // Draining comes first, so lines still queued are in the file when it is read.
  EXPECT_TRUE(agentLog().drain(2.0));
  std::ifstream in(Paths::logs() / "agent.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int AgentLogTest::logCount(const std::string& line) {
  std::string text = agentLogText();
  int count = 0;
  // Counts occurrences, not lines, and overlapping ones too.
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

}  // namespace pelio::test
