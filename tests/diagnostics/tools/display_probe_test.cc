// The display probe on a private desktop: the built-in display and a
// second HiDPI display beside it, an id that is no display, and each value
// the system can fail to give.

#include "diagnostics/display_probe.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agent/json_output.h"
#include "display/display_descriptions.h"
#include "platform/core/knob.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/displays.h"

namespace pelio {
namespace {

namespace desk = plat::desk;
using plat::Array;
using plat::Dict;
using plat::Value;

std::set<std::string> keysOf(const Dict& d) {
  std::set<std::string> keys;
  for (const auto& [k, v] : d) keys.insert(k);
  return keys;
}

// The keys a probe has even for an id that is no display; the other keys appear only when the
// system gives their value.
const std::set<std::string> kAlways = {"modesOffered", "refreshRatesOffered", "vdAsleep", "vdActive", "mainAsleep",
                                       "onlineDisplays"};

std::set<std::string> alwaysAnd(std::initializer_list<const char*> more) {
  std::set<std::string> keys = kAlways;
  for (const char* k : more) keys.insert(k);
  return keys;
}

// The built-in display is the main one at 1512 × 982 points, so the second display's origin at x =
// 1512 puts the two edge to edge.
class DisplayProbeTest : public testing::Test {
 protected:
  void TearDown() override { plat::knob::clearAll(); }

  // 800 × 500 pt at two pixels per point, 120 Hz and 60 Hz (twice), right
  // of the built-in display.
  desk::DisplayId addSecond(bool asleep = false) {
    desk::admin::DisplaySpec spec;
    spec.name = "Second";
    spec.serial = 77;
    spec.origin = plat::Point{1512, 0};
    // The first entry is the mode the tests expect as the current one. The last has the same
    // points and rate as the first but one pixel per point, so it adds to the mode count and not
    // to the rates.
    spec.modes = {
        desk::Mode{800, 500, 1600, 1000, 120, 0, true, 0, false},
        desk::Mode{800, 500, 1600, 1000, 60, 0, true, 0, false},
        desk::Mode{1024, 640, 2048, 1280, 60, 0, true, 0, false},
        desk::Mode{800, 500, 800, 500, 120, 0, true, 0, true},
    };
    spec.asleep = asleep;
    desk::DisplayId id = desk::admin::addDisplay(spec);
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_NE(id, 0u);
    return id;
  }
};

TEST_F(DisplayProbeTest, DescribesADisplayWithItsModesLinkAndScreen) {
  const desk::DisplayId main = desk::mainDisplay();
  ASSERT_NE(main, 0u);
  // Asleep yet still active: the two states differ here, so a probe that mixed them up would fail
  // below.
  const desk::DisplayId second = addSecond(/*asleep=*/true);

  Dict probe = displayProbe(second);
  // The whole key set is compared, so an extra key fails as a missing one does. It comes before
  // the lookups with [], which would add an absent key.
  EXPECT_EQ(keysOf(probe), alwaysAnd({"mode", "refreshRate", "cvNominalPeriodMs", "screen"})) << jsonString(probe);
  EXPECT_EQ(probe["mode"], Value(modeJSON(*desk::currentMode(second))));
  EXPECT_EQ(probe["mode"].find("pw")->asInt(), 1600);
  EXPECT_EQ(probe["refreshRate"], Value(120.0));
  EXPECT_EQ(probe["modesOffered"], Value(4)) << "the low-resolution duplicate counts";
  // The four modes run at 120, 60, 60 and 120 Hz, which leaves two rates.
  EXPECT_EQ(probe["refreshRatesOffered"], Value(Array{60.0, 120.0})) << "each rate once, ascending";
  // One refresh at 120 Hz lasts 1000 / 120, about 8.33 ms.
  EXPECT_NEAR(*probe["cvNominalPeriodMs"].asDouble(), 1000.0 / 120, 1e-9);
  EXPECT_EQ(probe["screen"],
            Value(Dict{{"maximumFramesPerSecond", 120},
                       {"minimumRefreshIntervalS", 1.0 / 120},
                       {"maximumRefreshIntervalS", 1.0 / 120},
                       {"displayUpdateGranularityS", 0.0},
                       // y up from the main display's bottom edge: 982 - 500.
                       {"frame", "(1512.0, 482.0, 800.0, 500.0)"},
                       {"backingScale", 2.0}}));
  EXPECT_EQ(probe["vdAsleep"], Value(true));
  EXPECT_EQ(probe["vdActive"], Value(true));
  EXPECT_EQ(probe["mainAsleep"], Value(false));
  EXPECT_EQ(probe["onlineDisplays"], Value(2));

  Dict builtin = displayProbe(main);
  // The pointer is tested first, so a frame that is not a string fails the comparison instead of
  // being dereferenced.
  EXPECT_EQ(builtin["screen"].find("frame")->asString() ? *builtin["screen"].find("frame")->asString() : "",
            "(0.0, 0.0, 1512.0, 982.0)");
  EXPECT_EQ(builtin["vdAsleep"], Value(false));
  // Done after the built-in display was probed as awake. The next probe is of the second display,
  // which shows that mainAsleep follows the main display and not the probed one.
  desk::admin::setAsleep(main, true);
  EXPECT_EQ(displayProbe(second)["mainAsleep"], Value(true));
  desk::admin::setActive(second, false);
  EXPECT_EQ(displayProbe(second)["vdActive"], Value(false));
}

// Both states read false and the lists come out empty, while the count of online displays still
// covers the built-in one.
TEST_F(DisplayProbeTest, AnIdThatIsNoDisplayGivesTheStateAlone) {
  Dict probe = displayProbe(987654);
  EXPECT_EQ(keysOf(probe), kAlways) << jsonString(probe);
  EXPECT_EQ(probe["modesOffered"], Value(0));
  EXPECT_EQ(probe["refreshRatesOffered"], Value(Array{}));
  EXPECT_EQ(probe["vdAsleep"], Value(false));
  EXPECT_EQ(probe["vdActive"], Value(false));
  EXPECT_EQ(probe["onlineDisplays"], Value(1));
}

// Each case makes one source fail and expects only the keys fed by it to go. Without a current
// mode both mode and refreshRate are missing, while a link that can't be created, or that reports
// no timescale, costs only cvNominalPeriodMs.
TEST_F(DisplayProbeTest, WhatTheSystemDoesNotGiveIsLeftOut) {
  const desk::DisplayId id = addSecond();
  const std::string n = std::to_string(id);
  struct Case {
    const char* knob;
    std::string value;
    std::set<std::string> keys;
  };
  // The first case sets no knob and shows the full key set the others are measured against.
  const Case cases[] = {
      {nullptr, "", alwaysAnd({"mode", "refreshRate", "cvNominalPeriodMs", "screen"})},
      {"desk.link.timescaleZero", "1", alwaysAnd({"mode", "refreshRate", "screen"})},
      {"desk.link.create", "-6661", alwaysAnd({"mode", "refreshRate", "screen"})},
      {"desk.screen.", "absent", alwaysAnd({"mode", "refreshRate", "cvNominalPeriodMs"})},
      {"desk.screen.", "numberMissing", alwaysAnd({"mode", "refreshRate", "cvNominalPeriodMs"})},
      {"desk.screen.", "numberNotNumber", alwaysAnd({"mode", "refreshRate", "cvNominalPeriodMs"})},
      {"desk.mode.none", n, alwaysAnd({"cvNominalPeriodMs", "screen"})},
      {"desk.modes.unreadable", n, alwaysAnd({"mode", "refreshRate", "cvNominalPeriodMs", "screen"})},
  };
  for (const Case& c : cases) {
    std::string knob = c.knob ? c.knob : "";
    // The screen knobs carry the display id in their name, while the two mode knobs take it as
    // their value.
    if (knob == "desk.screen.") knob += n;
    SCOPED_TRACE(knob + "=" + c.value);
    if (!knob.empty()) plat::knob::set(knob, c.value);
    Dict probe = displayProbe(id);
    // Cleared before the checks, so each case starts without the knob of the one before it.
    if (!knob.empty()) plat::knob::clear(knob);
    EXPECT_EQ(keysOf(probe), c.keys) << jsonString(probe);
    // An unreadable mode list does not remove keys: the count is 0 and the rates are empty, while
    // the current mode is still given.
    if (knob == "desk.modes.unreadable") {
      EXPECT_EQ(probe["modesOffered"], Value(0));
      EXPECT_EQ(probe["refreshRatesOffered"], Value(Array{}));
    } else {
      EXPECT_EQ(probe["modesOffered"], Value(4));
    }
  }
}

}  // namespace
}  // namespace pelio
