#pragma once

// The agent log of one virtual-display test, kept in the test's own
// directory: a fixture that points "--logs" there before anything logs, and
// reads back what was logged.

#include <gtest/gtest.h>

#include <string>

namespace pelio::test {

class AgentLogTest : public testing::Test {
 protected:
  void SetUp() override;
  // Everything logged so far (the log's queue drained first).
  std::string agentLogText();
  // How often `line` occurs in the log, overlapping occurrences included.
  int logCount(const std::string& line);
};

}  // namespace pelio::test
