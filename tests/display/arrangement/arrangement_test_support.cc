#include "tests/display/arrangement/arrangement_test_support.h"

#include "agent/online_displays.h"
#include "platform/core/knob.h"
#include "platform/desktop/desktop_admin.h"
#include "tests/support/agent_log.h"

namespace pelio::test {

void ArrangementTest::SetUp() {
  useOwnAgentDirectories("arrangement_tests");
  plat::knob::clearAll();
}

void ArrangementTest::TearDown() { plat::knob::clearAll(); }

uint32_t plugMonitor(uint32_t serial, plat::Point origin) {
  plat::desk::admin::DisplaySpec spec;
  spec.name = "Monitor " + std::to_string(serial);
  spec.vendor = kMonitorVendor;
  spec.product = kMonitorModel;
  spec.serial = serial;
  spec.origin = origin;
  spec.modes.push_back({1920, 1080, 1920, 1080, 60.0, 0, true, 0, false});
  uint32_t id = plat::desk::admin::addDisplay(spec);
  EXPECT_NE(id, 0u);
  return id;
}

uint32_t builtinDisplay() {
  auto ids = onlineDisplays();
  EXPECT_FALSE(ids.empty());
  return ids.empty() ? 0 : ids.front();
}

}  // namespace pelio::test
