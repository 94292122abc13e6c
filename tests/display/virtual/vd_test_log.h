#pragma once

// A virtual-display test whose agent log lives in its own directory, so
// that what the code under test logged can be read back.

#include <gtest/gtest.h>

#include "tests/support/agent_log.h"

namespace pelio::test {

class AgentLogTest : public testing::Test {
 protected:
  void SetUp() override { useOwnAgentDirectories("virtual_display_tests"); }
};

}  // namespace pelio::test
