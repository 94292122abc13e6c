/*
 * Checks the object that keeps displays from sleeping, from its making through retirement or plain
 * destruction to the two ways making it can fail. The desktop is a controllable one: tests plug
 * displays, put them to sleep and set knobs that make a call fail. Outcomes are read from the
 * count of active objects, from the desktop's assertion records and from the agent log. Retirement
 * finishes in the background, so a test first waits for the count or for a log line and reads the
 * records after that.
 */
#include "display/display_awake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/core/knob.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/power.h"
#include "tests/support/agent_log.h"
#include "tests/support/test_time.h"

namespace pelio {
namespace {

namespace desk = plat::desk;
using Clock = std::chrono::steady_clock;
using test::secondsSince;

// Waits for the count to fall to `count`; the seconds it took, or a negative
// value when it did not within `seconds`.
double waitForCount(int64_t count, double seconds) {
  // A count that already matches returns almost zero, and a timeout returns -1, so callers test
  // the result with >= 0 rather than for truth.
  auto start = Clock::now();
  while (DisplayAwake::activeCount() != count) {
    if (secondsSince(start) > seconds) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return secondsSince(start);
}

// Returns a copy of the record, or nullopt for an id the desktop never issued. Released assertions
// stay in the list with a nonzero releasedTicks, which is what lets the tests look an id up after
// its release.
std::optional<desk::AssertionRecord> record(uint32_t id) {
  for (const auto& r : desk::assertions())
    if (r.id == id) return r;
  return std::nullopt;
}

// A second physical display, plugged in for the test.
desk::DisplayId plugDisplay() {
  desk::admin::DisplaySpec spec;
  spec.name = "Desk";
  spec.modes = {desk::Mode{1920, 1080, 1920, 1080, 60.0}};
  return desk::admin::addDisplay(spec);
}

std::string heldLine(uint32_t id) { return "display sleep assertion held id=" + std::to_string(id); }
std::string releasedLine(uint32_t id) { return "display sleep assertion released id=" + std::to_string(id); }

class DisplayAwakeTest : public testing::Test {
 protected:
  void SetUp() override { test::useOwnAgentDirectories("display_core_tests"); }
};

TEST_F(DisplayAwakeTest, HoldsOneAssertionPerObjectAndWakesTheDisplays) {
  // Put to sleep first, so that finding the display awake after make() shows that make() woke it.
  ASSERT_TRUE(desk::admin::setAsleep(desk::mainDisplay(), true));
  EXPECT_FALSE(DisplayAwake::held());
  auto a = DisplayAwake::make();
  ASSERT_TRUE(a);
  EXPECT_EQ(DisplayAwake::activeCount(), 1);
  EXPECT_FALSE(desk::isAsleep(desk::mainDisplay()));
  auto b = DisplayAwake::make();
  ASSERT_TRUE(b);
  EXPECT_EQ(DisplayAwake::activeCount(), 2);
  EXPECT_TRUE(DisplayAwake::held());
  // Two objects must not share an assertion: the records and log lines below are matched to their
  // object by this id alone.
  ASSERT_NE(a->assertion(), b->assertion());
  for (uint32_t id : {a->assertion(), b->assertion()}) {
    auto r = record(id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->type, "PreventUserIdleDisplaySleep");
    EXPECT_EQ(r->reason, "Pelio virtual display lifetime");
    EXPECT_EQ(r->level, 255u);
    EXPECT_EQ(r->releasedTicks, 0u);
    EXPECT_TRUE(test::waitForLog(heldLine(id), 2.0));
  }
  EXPECT_EQ(desk::userActivity().lastName, "Pelio virtual display");

  // Both retire on displays already gone; the count falls only once both
  // have released, and the objects' later destruction changes nothing.
  desk::DisplayId gone1 = plugDisplay(), gone2 = plugDisplay();
  ASSERT_TRUE(desk::admin::removeDisplay(gone1));
  ASSERT_TRUE(desk::admin::removeDisplay(gone2));
  // Taken before retirement, because assertion() reads 0 once the release has happened; the
  // records and release lines could not be found afterwards.
  const uint32_t idA = a->assertion(), idB = b->assertion();
  a->retire(gone1);
  // One retirement takes the count from 2 to 1 and no further, so held() must still be true for
  // the sake of b.
  ASSERT_GE(waitForCount(1, 5.0), 0);
  EXPECT_TRUE(DisplayAwake::held());
  b->retire(gone2);
  ASSERT_GE(waitForCount(0, 5.0), 0);
  EXPECT_FALSE(DisplayAwake::held());
  EXPECT_EQ(a->assertion(), 0u);
  EXPECT_NE(record(idA)->releasedTicks, 0u);
  EXPECT_NE(record(idB)->releasedTicks, 0u);
  // The assertions are already released here. A second release from the destructors would show as
  // a count below 0 or as a second log line for the same id.
  a.reset();
  b.reset();
  EXPECT_EQ(DisplayAwake::activeCount(), 0);
  EXPECT_EQ(test::logCount(releasedLine(idA)), 1);
  EXPECT_EQ(test::logCount(releasedLine(idB)), 1);
}

TEST_F(DisplayAwakeTest, AnObjectDroppedWithoutRetirementReleasesAtOnce) {
  auto a = DisplayAwake::make();
  ASSERT_TRUE(a);
  const uint32_t id = a->assertion();
  // This drops the last reference with no retirement running, so the release happens inside
  // reset() and the checks below need no polling.
  a.reset();
  EXPECT_EQ(DisplayAwake::activeCount(), 0);
  EXPECT_NE(record(id)->releasedTicks, 0u);
  EXPECT_EQ(test::logCount(releasedLine(id)), 1);
}

// How long retirement holds on, by what the display does. The bounds are
// wide on purpose (a loaded machine): what tells the cases apart is 3 s.
TEST_F(DisplayAwakeTest, RetirementReleasesOnceTheDisplayIsGoneOrAfterThreeSeconds) {
  // The expected time from retire() to the release line is at least `atLeast` and less than
  // `below`, in seconds. `gone` is the answer the retirement line must log.
  struct Case {
    std::string what;
    std::function<desk::DisplayId()> display;
    bool gone;
    double atLeast;
    double below;
  };
  const Case cases[] = {
      {"already off line",
       [] {
         desk::DisplayId id = plugDisplay();
         desk::admin::removeDisplay(id);
         return id;
       },
       true, 0.0, 2.5},
      {"goes off line 0.3 s later",
       [] {
         desk::DisplayId id = plugDisplay();
         // The 300 ms run from this call, while the clock starts later, after the object is made.
         // That is why the row's lower bound is 0.25 s and not 0.3 s.
         desk::admin::removeDisplay(id, 300);
         return id;
       },
       true, 0.25, 2.7},
      {"never known", [] { return desk::DisplayId{4242}; }, true, 0.0, 2.5},
      {"stays on line", [] { return desk::mainDisplay(); }, false, 2.9, 30.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    desk::DisplayId display = c.display();
    auto awake = DisplayAwake::make();
    ASSERT_TRUE(awake);
    const uint32_t id = awake->assertion();
    auto start = Clock::now();
    awake->retire(display);
    awake.reset();  // the retirement keeps its own reference
    // The release line is the signal that retirement has ended. The long limit leaves room for the
    // row that holds on for 3 s.
    ASSERT_TRUE(test::waitForLog(releasedLine(id), 30.0));
    double took = secondsSince(start);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    EXPECT_EQ(DisplayAwake::activeCount(), 0);
    EXPECT_NE(record(id)->releasedTicks, 0u);
    const std::string line =
        "display retirement id=" + std::to_string(display) + " gone=" + (c.gone ? "true" : "false");
    // All rows share one log, so a count of 1 also relies on each row retiring on a different
    // display id.
    EXPECT_EQ(test::logCount(line), 1);
    // The retirement line comes before the release it explains.
    std::string log = test::agentLogText();
    EXPECT_LT(log.find(line), log.find(releasedLine(id)));
  }
}

TEST_F(DisplayAwakeTest, FailuresGiveNoObjectAndLeaveNothingHeld) {
  struct Case {
    const char* knob;
    const char* code;
    std::string line;
    bool assertionMade;
  };
  const Case cases[] = {
      {"desk.power.create", "-536870211", "display sleep assertion failed: -536870211", false},
      {"desk.power.activity", "-536870199", "display wake failed: -536870199", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knob);
    // Records of earlier objects remain in the list, so the row is judged by growth: none when
    // creating the assertion fails, one when the assertion is made and the wake after it fails.
    const size_t before = desk::assertions().size();
    plat::knob::set(c.knob, c.code, 1);
    EXPECT_FALSE(DisplayAwake::make());
    EXPECT_EQ(DisplayAwake::activeCount(), 0);
    EXPECT_FALSE(DisplayAwake::held());
    EXPECT_TRUE(test::waitForLog(c.line, 2.0));
    auto records = desk::assertions();
    ASSERT_EQ(records.size(), before + (c.assertionMade ? 1 : 0));
    // A failed make() hands back no object that could release anything later, so nothing in the
    // list may still be open at this point.
    for (const auto& r : records) EXPECT_NE(r.releasedTicks, 0u) << r.id;
    if (c.assertionMade) {
      // Released, and said so after the wake's failure; never said held.
      uint32_t id = records.back().id;
      std::string log = test::agentLogText();
      ASSERT_NE(log.find(releasedLine(id)), std::string::npos);
      EXPECT_LT(log.find(c.line), log.find(releasedLine(id)));
      EXPECT_EQ(log.find(heldLine(id)), std::string::npos);
    }
  }
  // The knobs were for one use each: the next object is made.
  EXPECT_TRUE(DisplayAwake::make());
}

TEST_F(DisplayAwakeTest, WakeOnItsOwnReportsFailure) {
  EXPECT_TRUE(DisplayAwake::wake());
  // Waking alone takes no assertion, so success and failure differ in the return value and the
  // log, while the count stays at 0.
  plat::knob::set("desk.power.activity", "-536870199", 1);
  EXPECT_FALSE(DisplayAwake::wake());
  EXPECT_TRUE(test::waitForLog("display wake failed: -536870199", 2.0));
  EXPECT_EQ(DisplayAwake::activeCount(), 0);
}

TEST_F(DisplayAwakeTest, IsOnline) {
  desk::DisplayId main = desk::mainDisplay();
  desk::DisplayId other = plugDisplay();
  EXPECT_TRUE(isOnline(main));
  EXPECT_TRUE(isOnline(other));
  EXPECT_FALSE(isOnline(4242));
  EXPECT_FALSE(isOnline(0));
  desk::admin::removeDisplay(other);
  EXPECT_FALSE(isOnline(other));
  // Set without a use count, so it lasts until cleared. The main display is still there: false is
  // the answer to a failed query, and clearing the knob brings back true.
  plat::knob::set("desk.online", "fail");
  EXPECT_FALSE(isOnline(main));
  plat::knob::clear("desk.online");
  EXPECT_TRUE(isOnline(main));
}

}  // namespace
}  // namespace pelio
