#include "display/display_exit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "display/display_awake.h"
#include "display/virtual_display.h"
#include "platform/core/knob.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/power.h"
#include "tests/support/agent_log.h"

namespace pelio {
namespace {

namespace desk = plat::desk;
using Clock = std::chrono::steady_clock;

double timed(void (*step)()) {
  auto start = Clock::now();
  step();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class DisplayExitStep : public testing::Test {
 protected:
  void SetUp() override { test::useOwnAgentDirectories("display_core_tests"); }
};

TEST_F(DisplayExitStep, NothingHeldReturnsAtOnceWithoutWaking) {
  ASSERT_TRUE(desk::admin::setAsleep(desk::mainDisplay(), true));
  const uint64_t activity = desk::userActivity().count;
  // Far below the 0.6 s the step would poll for; only a wait would reach it.
  EXPECT_LT(timed(retireLiveDisplayForExit), 0.3);
  EXPECT_EQ(desk::userActivity().count, activity);
  EXPECT_TRUE(desk::isAsleep(desk::mainDisplay()));
}

TEST_F(DisplayExitStep, DestroysTheLiveDisplayAndReturnsOnceItHasRetired) {
  auto vd = VirtualDisplay::create(VDConfig());
  ASSERT_TRUE(vd);
  const uint32_t id = vd->id();
  ASSERT_TRUE(DisplayAwake::held());
  ASSERT_TRUE(desk::admin::setAsleep(desk::mainDisplay(), true));

  // The display leaves 20 ms after its release and retirement polls every
  // 25 ms: a few tens of milliseconds. The bound only tells a step that
  // waited for the release from one that sat out its whole poll.
  EXPECT_LT(timed(retireLiveDisplayForExit), 0.55);
  EXPECT_EQ(DisplayAwake::activeCount(), 0);
  EXPECT_EQ(vd->id(), 0u);
  EXPECT_FALSE(desk::isOnline(id));
  EXPECT_FALSE(desk::isAsleep(desk::mainDisplay()));
  EXPECT_TRUE(test::waitForLog("display retirement id=" + std::to_string(id) + " gone=true", 2.0));
  // The owner's own destroy later finds nothing left to do.
  vd->destroy();
  EXPECT_EQ(test::logCount("virtual display " + std::to_string(id) + " released after "), 1);
}

// A display that never leaves: the step gives up after its poll, well
// before the 3 s that retirement itself would hold on.
TEST_F(DisplayExitStep, ADisplayThatLingersCostsTheBoundOnly) {
  plat::knob::set("desk.vd.removeDelayMs", "never");
  auto vd = VirtualDisplay::create(VDConfig());
  ASSERT_TRUE(vd);
  double took = timed(retireLiveDisplayForExit);
  EXPECT_GE(took, kExitRetirePollSeconds - 0.05);  // it did wait for the release
  EXPECT_LT(took, 2.0);
  EXPECT_EQ(vd->id(), 0u);
  EXPECT_TRUE(DisplayAwake::held());
  // Let the retirement finish inside the test rather than race its end.
  auto start = Clock::now();
  while (DisplayAwake::held() && Clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(test::waitForLog("gone=false", 1.0));
}

}  // namespace
}  // namespace pelio
