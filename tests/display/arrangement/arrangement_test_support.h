#pragma once

// A private world for the arrangement tests: the agent's directories in the
// test's own temporary root and monitors plugged into the test's own desktop
// (the agent log is read with tests/support/agent_log.h).
//
//   class MyTest : public pelio::test::ArrangementTest {};
//   uint32_t id = plugMonitor(7, {1512, 0});
//   EXPECT_NE(agentLogText().find("..."), std::string::npos);

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/core/geometry.h"
#include "tests/support/agent_log.h"
#include "tests/support/files.h"

namespace pelio::test {

class ArrangementTest : public testing::Test {
 protected:
  // Each case runs in its own process, so the process-wide command line
  // (and with it Paths::support()) is this case's alone.
  void SetUp() override;
  void TearDown() override;
};

// A 1920x1080 monitor of one maker and model, told apart by its serial.
inline constexpr uint32_t kMonitorVendor = 0x10AC;
inline constexpr uint32_t kMonitorModel = 0x4100;
uint32_t plugMonitor(uint32_t serial, plat::Point origin);

// The built-in display of the default desktop, at (0, 0).
uint32_t builtinDisplay();

}  // namespace pelio::test
