/*
 * Exercises display configuration transactions: begin, queue origin and mode changes, then
 * complete or cancel. The tests read bounds, modes and the main display before and after
 * completion to show that queued changes take effect together and that a finished or cancelled
 * transaction cannot be completed again. Knobs inject failures, delays and hangs at the separate
 * steps. Forked children and platctl act as other processes on the same desktop, for changes tied
 * to a process's life and for releasing a hang.
 */
#include "platform/desktop/config_transaction.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/core/knob.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/reconfigure.h"
#include "tests/platform/desktop/desk_test_util.h"

namespace plat::desk {
namespace {

// Two displays side by side: 1 (main) at (0,0), 2 at (1000,0).
class DeskConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PLAT_DESKTOP_CONFIG",
           R"({"displays":[
                {"name":"A","origin":[0,0],"modes":[{"points":[1000,800],"hz":60},{"points":[800,600],"hz":60}]},
                {"name":"B","origin":[1000,0],"modes":[{"points":[500,400],"hz":60},{"points":[640,480],"hz":30}]}]})",
           1);
    // The ids are taken from the list, not assumed; the tests go through a_ and b_.
    auto list = onlineDisplays(32);
    ASSERT_EQ(list.count, 2u);
    a_ = list.ids[0];
    b_ = list.ids[1];
  }

  // Uses EXPECT because a gtest ASSERT cannot return from a function with a result. The caller
  // owns the returned transaction.
  std::unique_ptr<Config> begin() {
    auto r = beginConfig();
    EXPECT_EQ(r.status, 0);
    return std::move(r.cfg);
  }

  DisplayId a_ = 0, b_ = 0;
};

TEST_F(DeskConfig, ChangesApplyTogetherAtCompletion) {
  auto cfg = begin();
  auto modesB = *allModes(b_, true);
  ASSERT_EQ(configureOrigin(*cfg, b_, 1000, 200), 0);
  ASSERT_EQ(configureMode(*cfg, b_, modesB[1]), 0);
  // Nothing moves before completion.
  EXPECT_EQ(bounds(b_), (Rect{{1000, 0}, {500, 400}}));
  ASSERT_EQ(completeConfig(*cfg, ConfigScope::session), 0);
  EXPECT_EQ(bounds(b_), (Rect{{1000, 200}, {640, 480}}));
  EXPECT_EQ(currentMode(b_)->refreshHz, 30);
  // Completion uses the transaction up; a second attempt is an invalid operation.
  EXPECT_EQ(completeConfig(*cfg, ConfigScope::session), kErrInvalidOperation);
}

TEST_F(DeskConfig, MainIsTheDisplayAtTheOriginElseEverythingShifts) {
  // Swap: B takes the origin and becomes main.
  auto cfg = begin();
  // B is 500 points wide, so A at x = 500 touches its right edge after the swap.
  ASSERT_EQ(configureOrigin(*cfg, a_, 500, 0), 0);
  ASSERT_EQ(configureOrigin(*cfg, b_, 0, 0), 0);
  ASSERT_EQ(completeConfig(*cfg, ConfigScope::session), 0);
  EXPECT_EQ(mainDisplay(), b_);

  // Nobody at the origin: the old main (B) is put back there, the rest follows.
  cfg = begin();
  // B asks for (300,100) while A stands at (500,0). Moving B back to (0,0) shifts both by
  // (-300,-100), which leaves A at (200,-100).
  ASSERT_EQ(configureOrigin(*cfg, b_, 300, 100), 0);
  ASSERT_EQ(completeConfig(*cfg, ConfigScope::session), 0);
  EXPECT_EQ(mainDisplay(), b_);
  EXPECT_EQ(bounds(b_).origin, (Point{0, 0}));
  EXPECT_EQ(bounds(a_).origin, (Point{200, -100}));
}

TEST_F(DeskConfig, RefusalsAndCancel) {
  auto cfg = begin();
  EXPECT_EQ(configureOrigin(*cfg, 99, 0, 0), kErrIllegalArgument);
  Mode foreign = (*allModes(a_, true))[0];
  EXPECT_EQ(configureMode(*cfg, b_, foreign), kErrIllegalArgument);  // B lacks A's mode
  ASSERT_EQ(configureOrigin(*cfg, b_, 2000, 0), 0);
  // The queued move to x = 2000 is dropped with the transaction, so B is still at 1000 below.
  cancelConfig(*cfg);
  EXPECT_EQ(completeConfig(*cfg, ConfigScope::session), kErrInvalidOperation);
  EXPECT_EQ(bounds(b_).origin.x, 1000);
}

TEST_F(DeskConfig, Knobs) {
  struct Case {
    const char* knob;
    const char* value;
    Status begin, origin, complete;
    double bx;  // B's x after the transaction
  };
  // Each row gives the status expected from begin, origin and complete, then B's final x.
  // originIgnored reports success yet leaves B at 1000; the last row sets no effective knob and
  // shows that the same steps normally reach 1200.
  const Case cases[] = {
      {"desk.cfg.begin", "1003", 1003, 0, 0, 1000},
      {"desk.cfg.origin.B", "1001", 0, 1001, 0, 1000},
      {"desk.cfg.complete", "1004", 0, 0, 1004, 1000},
      {"desk.cfg.originIgnored", "1", 0, 0, 0, 1000},
      {"none", "", 0, 0, 0, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knob);
    std::string name = c.knob;
    // The real knob name ends in the display's id, which is known only at run time, so the table
    // holds B as a placeholder.
    if (name == "desk.cfg.origin.B") name = "desk.cfg.origin." + std::to_string(b_);
    knob::set(name, c.value);
    auto r = beginConfig();
    EXPECT_EQ(r.status, c.begin);
    // When begin fails there is no transaction to go on with. A refused origin, by contrast, does
    // not spoil the transaction: completion still returns 0 and B stays put.
    if (r.status == 0) {
      EXPECT_EQ(configureOrigin(*r.cfg, b_, 1200, 0), c.origin);
      EXPECT_EQ(completeConfig(*r.cfg, ConfigScope::session), c.complete);
    }
    EXPECT_EQ(bounds(b_).origin.x, c.bx);
    // Cleared before the restoring transaction below, which would otherwise run into the same
    // failure.
    knob::clear(name);
    // Back to the start for the next case.
    auto back = beginConfig();
    configureOrigin(*back.cfg, b_, 1000, 0);
    completeConfig(*back.cfg, ConfigScope::session);
  }
}

TEST_F(DeskConfig, ModeTakesLateOrNever) {
  auto modes = *allModes(b_, true);
  // The count of 1 limits the knob to one use. Completion returns 0 while the old mode is still
  // current, and the new one arrives about 80 ms later.
  knob::set("desk.mode.takeAfterMs", "80", 1);
  auto cfg = begin();
  ASSERT_EQ(configureMode(*cfg, b_, modes[1]), 0);
  ASSERT_EQ(completeConfig(*cfg, ConfigScope::session), 0);
  EXPECT_EQ(currentMode(b_)->ioModeID, modes[0].ioModeID);
  EXPECT_TRUE(test::eventually([&] { return currentMode(b_)->ioModeID == modes[1].ioModeID; }));

  knob::set("desk.mode.takeAfterMs", "never", 1);
  cfg = begin();
  ASSERT_EQ(configureMode(*cfg, b_, modes[0]), 0);
  ASSERT_EQ(completeConfig(*cfg, ConfigScope::session), 0);
  // Waits longer than the 80 ms used above, so a mode that was merely late would show up here.
  usleep(100'000);
  EXPECT_EQ(currentMode(b_)->ioModeID, modes[1].ioModeID);
}

TEST_F(DeskConfig, HangKnobBlocksCompletionOutsideTheLock) {
  knob::set("desk.cfg.complete", "hang:150");
  auto cfg = begin();
  ASSERT_EQ(configureOrigin(*cfg, b_, 1100, 0), 0);
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::thread t([&] {
    completeConfig(*cfg, ConfigScope::session);
    done = true;
  });
  // Others keep using the desktop while it hangs.
  usleep(30'000);
  // This call would stall too if the hanging completion held the desktop lock.
  EXPECT_EQ(onlineDisplays(32).count, 2u);
  EXPECT_FALSE(done);
  t.join();
  // The hang lasts 150 ms; the limit of 140 leaves some slack for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
  EXPECT_EQ(bounds(b_).origin.x, 1100);
}

TEST_F(DeskConfig, HangUntilAnotherProcessReleasesIt) {
  // Without a duration the hang lasts until it is released. Both the knob and its release come
  // from platctl, so they have to reach this process through the shared desktop.
  ASSERT_EQ(test::platctl({"knob", "desk.cfg.complete=hang"}).status, 0);
  auto cfg = begin();
  ASSERT_EQ(configureOrigin(*cfg, b_, 1300, 0), 0);
  std::atomic<bool> done{false};
  std::thread t([&] {
    completeConfig(*cfg, ConfigScope::session);
    done = true;
  });
  // Gives the thread time to get into completeConfig, so that done being false means blocked and
  // not merely unstarted in the usual case.
  usleep(100'000);
  EXPECT_FALSE(done);
  ASSERT_EQ(test::platctl({"release", "desk.cfg.complete"}).status, 0);
  EXPECT_TRUE(test::eventually([&] { return done.load(); }));
  t.join();
  EXPECT_EQ(bounds(b_).origin.x, 1300);
}

TEST_F(DeskConfig, AppOnlyChangesAreUndoneWhenTheirProcessEnds) {
  auto modes = *allModes(b_, true);
  // The child makes B main in its 640-point-wide mode and puts A at x = 640, right beside it. It
  // exits with 1 if completion failed and 2 if B did not become main, so status 0 proves the
  // change was in force before the process ended.
  pid_t kid = test::forkChild([&] {
    auto r = beginConfig();
    configureOrigin(*r.cfg, b_, 0, 0);
    configureOrigin(*r.cfg, a_, 640, 0);
    configureMode(*r.cfg, b_, modes[1]);
    if (completeConfig(*r.cfg, ConfigScope::appOnly) != 0) return 1;
    return mainDisplay() == b_ ? 0 : 2;
  });
  ASSERT_EQ(test::waitChild(kid), 0);
  // The undo may come a little after waitChild returns, hence the polling. Once the main display
  // is back, origins and mode are checked directly.
  EXPECT_TRUE(test::eventually([&] { return mainDisplay() == a_; }));
  EXPECT_EQ(bounds(a_).origin, (Point{0, 0}));
  EXPECT_EQ(bounds(b_).origin, (Point{1000, 0}));
  EXPECT_EQ(currentMode(b_)->ioModeID, modes[0].ioModeID);

  // A session change of a process that ended stays.
  kid = test::forkChild([&] {
    auto r = beginConfig();
    configureOrigin(*r.cfg, b_, 1000, 50);
    return completeConfig(*r.cfg, ConfigScope::session) == 0 ? 0 : 1;
  });
  ASSERT_EQ(test::waitChild(kid), 0);
  // Leaves time for an undo that should not come; checking at once could pass too early.
  usleep(150'000);
  EXPECT_EQ(bounds(b_).origin, (Point{1000, 50}));
}

}  // namespace
}  // namespace plat::desk
