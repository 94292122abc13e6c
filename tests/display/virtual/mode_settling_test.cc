// Settling a virtual display into its wanted mode: when it selects the
// mode, when it only waits, and when it gives up.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "display/display_descriptions.h"
#include "display/virtual_display.h"
#include "platform/core/knob.h"
#include "platform/desktop/displays.h"
#include "platform/runtime/task.h"
#include "tests/display/virtual/vd_test_log.h"
#include "tests/support/test_time.h"

namespace pelio {
namespace {

using test::agentLogText;
using test::logCount;

using Clock = std::chrono::steady_clock;
using test::secondsSince;

const Cancelled kNever = [] { return false; };

// Displays created without a current mode, so settling has to select one.
class SettleTest : public test::AgentLogTest {
 protected:
  std::shared_ptr<VirtualDisplay> createWithoutMode(const VDConfig& config = VDConfig()) {
    plat::knob::set("desk.vd.initialMode", "none", 1);
    auto vd = VirtualDisplay::create(config);
    EXPECT_TRUE(vd);
    if (vd) {
      EXPECT_FALSE(plat::desk::currentMode(vd->id()));
    }
    return vd;
  }
  static std::string selection(const plat::Dict& r) { return *r.at("selection").asString(); }
  static bool modeApplied(const plat::Dict& r) { return *r.at("modeApplied").asBool(); }
  static int64_t elapsedMs(const plat::Dict& r) { return *r.at("elapsedMs").asInt(); }
};

TEST_F(SettleTest, DisplayAlreadyInTheWantedModeSettlesWithoutATransaction) {
  auto vd = VirtualDisplay::create(VDConfig());
  ASSERT_TRUE(vd);
  ASSERT_TRUE(vd->wantedModeApplied());
  plat::knob::set("desk.cfg.complete", "1004");  // a transaction would show its code in "selection"
  plat::Dict r = vd->settle(5.0, kNever);
  EXPECT_EQ(selection(r), "not offered");
  EXPECT_TRUE(modeApplied(r));
  EXPECT_LT(elapsedMs(r), 1000);  // one pass, no sleep; generous for a loaded machine
  EXPECT_EQ(r.at("final"), plat::Value(displayJSON(vd->id())));
  EXPECT_EQ(r.size(), 4u);
}

// Each row ends settling before any selection: the result comes at once
// (or at the limit) and the display is left without a mode.
TEST_F(SettleTest, EndsWithoutSelecting) {
  struct Case {
    const char* name;
    double timeout;
    bool cancelled;
    bool modeFault;
    double minSeconds;
  };
  const Case cases[] = {
      {"cancelled from the start", 5.0, true, false, 0.0},
      {"time limit 0", 0.0, false, false, 0.0},
      {"negative time limit", -1.0, false, false, 0.0},
      {"capture-start fault mode", 0.3, false, true, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vd = createWithoutMode();
    ASSERT_TRUE(vd);
    if (c.modeFault) setenv("PELIO_TEST_CAPTURE_START", "mode", 1);
    auto start = Clock::now();
    plat::Dict r = vd->settle(c.timeout, [&] { return c.cancelled; });
    double took = secondsSince(start);
    unsetenv("PELIO_TEST_CAPTURE_START");
    EXPECT_EQ(selection(r), "not offered");
    EXPECT_FALSE(modeApplied(r));
    EXPECT_FALSE(plat::desk::currentMode(vd->id())) << "a mode was configured";
    EXPECT_GE(took, c.minSeconds * 0.98);
    if (c.minSeconds == 0.0) {
      EXPECT_LT(took, 1.0);  // no sleep at all; generous on a loaded machine
    }
    vd.reset();
  }
}

TEST_F(SettleTest, ModeFaultMakesAModeOnDisplayNotApplied) {
  auto vd = VirtualDisplay::create(VDConfig());
  ASSERT_TRUE(vd);
  setenv("PELIO_TEST_CAPTURE_START", "mode", 1);
  EXPECT_FALSE(vd->wantedModeApplied());
  unsetenv("PELIO_TEST_CAPTURE_START");
  EXPECT_TRUE(vd->wantedModeApplied());
}

// A mode that takes 300 ms after its transaction: configured once, then
// only waited for. Configuring it again would restart its delay every pass
// and it would never take within the limit.
TEST_F(SettleTest, ModeThatTakesLaterIsConfiguredOnceThenWaitedFor) {
  auto vd = createWithoutMode();
  ASSERT_TRUE(vd);
  plat::knob::set("desk.mode.takeAfterMs", "300");
  plat::Dict r = vd->settle(5.0, kNever);
  EXPECT_TRUE(modeApplied(r));
  EXPECT_EQ(selection(r), "configure=0 complete=0");
  EXPECT_GE(elapsedMs(r), 290);
  ASSERT_NE(r.at("final").find("current"), nullptr);
}

// A failing completion is configured again every pass: once the knob's
// three failures are used up, the fourth pass succeeds.
TEST_F(SettleTest, FailingConfigurationIsRetriedEveryPass) {
  auto vd = createWithoutMode();
  ASSERT_TRUE(vd);
  plat::knob::set("desk.cfg.complete", "1004", 3);
  plat::Dict r = vd->settle(5.0, kNever);
  EXPECT_TRUE(modeApplied(r));
  EXPECT_EQ(selection(r), "configure=0 complete=0");
  EXPECT_GE(elapsedMs(r), 140);  // three failed passes, each followed by its 50 ms sleep

  auto stuck = createWithoutMode();
  ASSERT_TRUE(stuck);
  plat::knob::set("desk.cfg.complete", "1004");
  r = stuck->settle(0.2, kNever);
  EXPECT_FALSE(modeApplied(r));
  EXPECT_EQ(selection(r), "configure=0 complete=1004");
}

TEST_F(SettleTest, WantedModeListedTwiceConfiguresTheFirstCopy) {
  VDConfig twice;
  twice.modes = {{1512, 945, 120.0}, {1512, 945, 120.0}};
  auto vd = createWithoutMode(twice);
  ASSERT_TRUE(vd);
  std::vector<plat::desk::Mode> modes = allModes(vd->id());
  std::vector<int32_t> matching;
  for (const auto& m : modes)
    if (vd->matchesWanted(m)) matching.push_back(m.ioModeID);
  ASSERT_EQ(matching.size(), 2u);
  plat::Dict r = vd->settle(5.0, kNever);
  EXPECT_TRUE(modeApplied(r));
  auto current = plat::desk::currentMode(vd->id());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->ioModeID, matching[0]);
}

TEST_F(SettleTest, DestroyedDisplayIsDescribedAsIdZero) {
  auto vd = VirtualDisplay::create(VDConfig());
  ASSERT_TRUE(vd);
  vd->destroy();
  plat::Dict r = vd->settle(0.1, kNever);
  EXPECT_FALSE(modeApplied(r));
  EXPECT_EQ(selection(r), "not offered");
  const plat::Value& final = r.at("final");
  ASSERT_NE(final.find("id"), nullptr);
  EXPECT_EQ(*final.find("id"), plat::Value(0));
  EXPECT_EQ(*final.find("online"), plat::Value(false));
}

TEST(DisplayModeWait, RunsSelectBetweenTestsUntilApplied) {
  int selects = 0, tests = 0;
  waitForDisplayMode(
      5.0, kNever, [&] { return ++tests == 3; }, [&] { ++selects; });
  EXPECT_EQ(tests, 3);
  EXPECT_EQ(selects, 2);

  // A null cancellation test never cancels.
  selects = 0;
  auto start = Clock::now();
  waitForDisplayMode(
      0.15, nullptr, [] { return false; }, [&] { ++selects; });
  EXPECT_GE(secondsSince(start), 0.147);
  EXPECT_GE(selects, 1);
  EXPECT_LE(selects, 4);  // one per 50 ms step
}

// Cancelling the task that settles ends the wait too: its sleeps return at
// once then, and a loop that only asked the predicate would spin until its
// deadline.
TEST(DisplayModeWait, CancelledTaskEndsTheWait) {
  auto selects = std::make_shared<std::atomic<int>>(0);  // the task may outlive a failed join
  plat::rt::TaskHandle task = plat::rt::Task::detach([selects] {
    waitForDisplayMode(
        10.0, kNever, [] { return false; }, [selects] { ++*selects; });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  task.cancel();
  ASSERT_TRUE(task.join(5.0));
  EXPECT_LT(selects->load(), 100) << "the loop went on without sleeping";
}

}  // namespace
}  // namespace pelio
