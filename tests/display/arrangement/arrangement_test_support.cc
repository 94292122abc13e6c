#include "tests/display/arrangement/arrangement_test_support.h"

#include <fstream>
#include <sstream>

#include "agent/command_line.h"
#include "agent/log.h"
#include "agent/online_displays.h"
#include "agent/paths.h"
#include "platform/core/knob.h"
#include "platform/desktop/desktop_admin.h"
#include "tests/support/test_env.h"

namespace pelio::test {

void ArrangementTest::SetUp() {
  setCommandLine({"arrangement_tests", "--logs", makeTempDir("logs").string(), "--support",
                  (makeTempDir("state") / "support").string(), "--tmp", makeTempDir("tmp").string()});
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

std::string agentLogText() {
  if (LineLog* l = agentLogIfMade()) {
    EXPECT_TRUE(l->drain(5.0));
  }
  std::ifstream in(Paths::logs() / "agent.log");
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace pelio::test
