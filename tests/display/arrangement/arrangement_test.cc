// Taking, finding, comparing and restoring the arrangement of displays on
// the test's own desktop, with monitors plugged, moved and unplugged the
// way a person would.
#include <gtest/gtest.h>

#include "display/arrangement.h"
#include "platform/core/knob.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/reconfigure.h"
#include "tests/display/arrangement/arrangement_test_support.h"

namespace pelio {
namespace {

namespace desk = plat::desk;
namespace admin = plat::desk::admin;
using test::builtinDisplay;
using test::kMonitorModel;
using test::kMonitorVendor;
using test::plugMonitor;

plat::Point originOf(uint32_t id) { return desk::bounds(id).origin; }

DisplayPlace monitorPlace(uint32_t id, uint32_t serial, int32_t x, int32_t y) {
  return {id, kMonitorVendor, kMonitorModel, serial, x, y, false};
}

class ArrangementOps : public test::ArrangementTest {};

TEST_F(ArrangementOps, PlacesAndDescribeFollowTheOnlineList) {
  uint32_t builtin = builtinDisplay();
  uint32_t monitor = plugMonitor(5, {1512, -300});
  std::vector<DisplayPlace> expected = {{builtin, 3502, 45079, 1, 0, 0, false},
                                        {monitor, kMonitorVendor, kMonitorModel, 5, 1512, -300, false}};
  EXPECT_EQ(Arrangement::places(), expected);
  expected[1].isVirtual = true;
  EXPECT_EQ(Arrangement::places(monitor), expected);

  plat::Array described = {
      plat::Dict{{"id", builtin}, {"origin", plat::Array{0, 0}}, {"size", plat::Array{1512, 982}}, {"main", true}},
      plat::Dict{{"id", monitor},
                 {"origin", plat::Array{1512, -300}},
                 {"size", plat::Array{1920, 1080}},
                 {"main", false}},
  };
  EXPECT_EQ(Arrangement::describe(), described);
}

TEST_F(ArrangementOps, FindsASavedDisplayByIdWhileItHasItsIdentityElseByIdentity) {
  uint32_t builtin = builtinDisplay();
  uint32_t first = plugMonitor(5, {1512, 0});
  uint32_t twin = plugMonitor(5, {3432, 0});  // same maker, model and serial as `first`
  uint32_t other = plugMonitor(6, {5352, 0});
  uint32_t gone = plugMonitor(7, {7272, 0});
  ASSERT_TRUE(admin::removeDisplay(gone));
  struct Case {
    const char* what;
    DisplayPlace place;
    std::set<uint32_t> taken;
    std::optional<uint32_t> found;
  } cases[] = {
      {"same id, same identity", monitorPlace(other, 6, 0, 0), {}, other},
      {"saved id of a twin wins over list order", monitorPlace(twin, 5, 0, 0), {}, twin},
      {"unknown id: first of the identity", monitorPlace(99999, 5, 0, 0), {}, first},
      {"saved id now another identity", monitorPlace(builtin, 6, 0, 0), {}, other},
      {"saved id of the other twin, now taken", monitorPlace(twin, 5, 0, 0), {twin}, first},
      {"first twin taken", monitorPlace(99999, 5, 0, 0), {first}, twin},
      {"both twins taken", monitorPlace(first, 5, 0, 0), {first, twin}, std::nullopt},
      {"identity not online", monitorPlace(gone, 7, 0, 0), {}, std::nullopt},
      {"origin and virtual play no part", {builtin, 3502, 45079, 1, -5, 77, true}, {}, builtin},
  };
  for (const Case& c : cases) EXPECT_EQ(Arrangement::find(c.place, c.taken), c.found) << c.what;
}

TEST_F(ArrangementOps, ADisplayReplugedUnderANewIdIsFoundAndMovedBack) {
  uint32_t monitor = plugMonitor(5, {1512, 0});
  SavedArrangement saved{builtinDisplay(), Arrangement::places(), "s", "t"};
  uint32_t replugged = admin::replugDisplay(monitor);
  ASSERT_NE(replugged, monitor);
  ASSERT_TRUE(admin::setOrigin(replugged, {-1920, 0}));
  EXPECT_FALSE(Arrangement::matches(saved));

  plat::Dict r = Arrangement::restore(saved, false);
  EXPECT_EQ(r["changed"], plat::Value(true));
  EXPECT_EQ(r["complete"], plat::Value(0));
  EXPECT_EQ(r["after"], plat::Value(Arrangement::describe()));
  EXPECT_EQ(originOf(replugged), (plat::Point{1512, 0}));
  EXPECT_TRUE(Arrangement::matches(saved));
}

// Two identical monitors swapped: each saved place must claim its own
// display. If both places resolved to the first monitor, it would be moved
// twice (ending at the second place) and the other never.
TEST_F(ArrangementOps, IdenticalMonitorsResolveToDifferentDisplaysInOnePass) {
  uint32_t left = plugMonitor(5, {1512, 0});
  uint32_t right = plugMonitor(5, {3432, 0});
  // Saved by an earlier boot, when the two had other ids.
  SavedArrangement saved{builtinDisplay(),
                         {{builtinDisplay(), 3502, 45079, 1, 0, 0, false},
                          monitorPlace(90001, 5, 1512, 0),
                          monitorPlace(90002, 5, 3432, 0)},
                         "s",
                         "t"};
  EXPECT_TRUE(Arrangement::matches(saved));

  ASSERT_TRUE(admin::setOrigin(left, {3432, 0}));
  ASSERT_TRUE(admin::setOrigin(right, {1512, 0}));
  EXPECT_FALSE(Arrangement::matches(saved));
  plat::Dict r = Arrangement::restore(saved, false);
  EXPECT_EQ(r["changed"], plat::Value(true));
  EXPECT_EQ(originOf(left), (plat::Point{1512, 0}));
  EXPECT_EQ(originOf(right), (plat::Point{3432, 0}));
  EXPECT_TRUE(Arrangement::matches(saved));
}

TEST_F(ArrangementOps, NothingToMoveOpensNoTransaction) {
  uint32_t monitor = plugMonitor(5, {1512, 0});
  SavedArrangement saved{builtinDisplay(), Arrangement::places(), "s", "t"};
  // A place no longer online does not count as one to move.
  saved.displays.push_back(monitorPlace(monitor + 50, 8, 999, 999));
  // A transaction would fail now, so an "error" would show one was tried.
  plat::knob::set("desk.cfg.begin", "1000");
  uint64_t generation = desk::displayGeneration();
  plat::Dict r = Arrangement::restore(saved, true);
  EXPECT_EQ(r, (plat::Dict{{"changed", false}, {"after", Arrangement::describe()}}));
  EXPECT_EQ(desk::displayGeneration(), generation);
}

TEST_F(ArrangementOps, RestoreMovesFoundDisplaysBackAndSkipsTheRest) {
  uint32_t builtin = builtinDisplay();
  uint32_t a = plugMonitor(5, {1512, 0});
  uint32_t b = plugMonitor(6, {-1920, -200});
  uint32_t c = plugMonitor(7, {3432, 0});
  SavedArrangement saved{builtin, Arrangement::places(), "s", "t"};
  // Everything shifted as when a virtual display became main; c then unplugged.
  admin::displace(-1512, 0);
  ASSERT_TRUE(admin::setOnline(c, false));
  // One origin change refused: the others still go through.
  plat::knob::set("desk.cfg.origin." + std::to_string(b), "1001");

  plat::Dict r = Arrangement::restore(saved, false);
  EXPECT_EQ(r["changed"], plat::Value(true));
  EXPECT_EQ(r["complete"], plat::Value(0));
  EXPECT_EQ(r["after"], plat::Value(Arrangement::describe()));
  EXPECT_EQ(originOf(builtin), (plat::Point{0, 0}));
  EXPECT_EQ(originOf(a), (plat::Point{1512, 0}));
  EXPECT_EQ(originOf(b), (plat::Point{-3432, -200}));
  EXPECT_EQ(desk::mainDisplay(), builtin);

  plat::knob::clearAll();
  Arrangement::restore(saved, false);
  EXPECT_EQ(originOf(b), (plat::Point{-1920, -200}));
  EXPECT_TRUE(Arrangement::matches(saved));
}

TEST_F(ArrangementOps, VirtualPlacesMoveOnlyWhenAskedAndNeverCountInMatches) {
  uint32_t vd = plugMonitor(5, {1512, 0});
  SavedArrangement saved{builtinDisplay(), Arrangement::places(vd), "s", "t"};
  ASSERT_TRUE(admin::setOrigin(vd, {1512, 500}));

  EXPECT_TRUE(Arrangement::matches(saved));
  EXPECT_EQ(Arrangement::restore(saved, false)["changed"], plat::Value(false));
  EXPECT_EQ(originOf(vd), (plat::Point{1512, 500}));

  EXPECT_EQ(Arrangement::restore(saved, true)["changed"], plat::Value(true));
  EXPECT_EQ(originOf(vd), (plat::Point{1512, 0}));
}

TEST_F(ArrangementOps, AFailedBeginIsTheOnlyReportedError) {
  uint32_t monitor = plugMonitor(5, {1512, 0});
  SavedArrangement saved{builtinDisplay(), Arrangement::places(), "s", "t"};
  ASSERT_TRUE(admin::setOrigin(monitor, {1512, 40}));
  plat::knob::set("desk.cfg.begin", "1000");
  plat::Dict failed{{"error", "CGBeginDisplayConfiguration failed"}};
  EXPECT_EQ(Arrangement::restore(saved, false), failed);
  EXPECT_EQ(originOf(monitor), (plat::Point{1512, 40}));
  EXPECT_EQ(Arrangement::makeMain(monitor), failed);
}

TEST_F(ArrangementOps, ACompletionErrorIsReportedAsItsCode) {
  uint32_t monitor = plugMonitor(5, {1512, 0});
  SavedArrangement saved{builtinDisplay(), Arrangement::places(), "s", "t"};
  ASSERT_TRUE(admin::setOrigin(monitor, {1512, 40}));
  plat::knob::set("desk.cfg.complete", "1004", 1);
  plat::Dict r = Arrangement::restore(saved, false);
  EXPECT_EQ(r["changed"], plat::Value(true));
  EXPECT_EQ(r["complete"], plat::Value(1004));
  EXPECT_EQ(r["after"], plat::Value(Arrangement::describe()));
  EXPECT_EQ(originOf(monitor), (plat::Point{1512, 40}));

  plat::knob::set("desk.cfg.complete", "1004", 1);
  r = Arrangement::makeMain(monitor);
  EXPECT_EQ(r["complete"], plat::Value(1004));
  EXPECT_EQ(r["virtualIsMain"], plat::Value(false));
}

TEST_F(ArrangementOps, MatchesComparesNonVirtualOriginsAndTheMainDisplay) {
  uint32_t builtin = builtinDisplay();
  uint32_t monitor = plugMonitor(5, {1512, 0});
  const SavedArrangement base{builtin, Arrangement::places(), "s", "t"};
  auto edited = [&](auto change) {
    SavedArrangement s = base;
    change(s);
    return s;
  };
  struct Case {
    const char* what;
    SavedArrangement saved;
    bool matches;
  } cases[] = {
      {"as saved", base, true},
      {"a display elsewhere", edited([](SavedArrangement& s) { s.displays[1].y = 10; }), false},
      {"the same, marked virtual", edited([](SavedArrangement& s) {
         s.displays[1].y = 10;
         s.displays[1].isVirtual = true;
       }),
       true},
      {"a display no longer online", edited([](SavedArrangement& s) { s.displays[1].serial = 77; }), true},
      {"another display was main", edited([&](SavedArrangement& s) { s.main = monitor; }), false},
      {"the main display marked virtual", edited([&](SavedArrangement& s) {
         s.main = monitor;
         s.displays[1].isVirtual = true;
       }),
       true},
      {"the main display not online", edited([&](SavedArrangement& s) {
         s.main = monitor;
         s.displays[1].serial = 77;
       }),
       true},
      {"main names no saved place", edited([](SavedArrangement& s) { s.main = 4242; }), true},
  };
  for (const Case& c : cases) EXPECT_EQ(Arrangement::matches(c.saved), c.matches) << c.what;
}

TEST_F(ArrangementOps, MakeMainShiftsEveryDisplaySoTheGivenOneIsAtTheOrigin) {
  uint32_t builtin = builtinDisplay();
  uint32_t right = plugMonitor(5, {1512, 100});
  uint32_t left = plugMonitor(6, {-1920, 0});
  plat::Dict r = Arrangement::makeMain(right);
  EXPECT_EQ(r["complete"], plat::Value(0));
  EXPECT_EQ(r["originErrors"], plat::Value(plat::Array{}));
  EXPECT_EQ(r["virtualIsMain"], plat::Value(true));
  EXPECT_EQ(r["after"], plat::Value(Arrangement::describe()));
  EXPECT_EQ(originOf(right), (plat::Point{0, 0}));
  EXPECT_EQ(originOf(builtin), (plat::Point{-1512, -100}));
  EXPECT_EQ(originOf(left), (plat::Point{-3432, -100}));
  EXPECT_EQ(desk::mainDisplay(), right);
}

TEST_F(ArrangementOps, MakeMainOfTheMainDisplayShiftsByNothing) {
  uint32_t builtin = builtinDisplay();
  uint32_t monitor = plugMonitor(5, {1512, 100});
  plat::Array before = Arrangement::describe();
  plat::Dict r = Arrangement::makeMain(builtin);
  EXPECT_EQ(r["virtualIsMain"], plat::Value(true));
  EXPECT_EQ(r["originErrors"], plat::Value(plat::Array{}));
  EXPECT_EQ(Arrangement::describe(), before);
  EXPECT_EQ(originOf(monitor), (plat::Point{1512, 100}));
}

TEST_F(ArrangementOps, MakeMainListsTheOriginErrorsInDisplayOrder) {
  uint32_t builtin = builtinDisplay();
  uint32_t a = plugMonitor(5, {1512, 0});
  uint32_t b = plugMonitor(6, {3432, 0});
  plat::knob::set("desk.cfg.origin." + std::to_string(builtin), "1001");
  plat::knob::set("desk.cfg.origin." + std::to_string(b), "1004");
  plat::Dict r = Arrangement::makeMain(a);
  EXPECT_EQ(r["originErrors"], plat::Value(plat::Array{1001, 1004}));
  EXPECT_EQ(r["complete"], plat::Value(0));
  EXPECT_EQ(originOf(a), (plat::Point{0, 0}));
}

}  // namespace
}  // namespace pelio
