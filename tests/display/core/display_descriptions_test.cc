/*
 * Checks how displays are described as JSON, how their modes are listed, and how the whole desktop
 * layout is reduced to comparable text. Expected values are literals for the built-in display and
 * a made-up monitor, or come from asking the desktop directly and converting the answer with
 * modeJSON. Knobs make parts of a display unreadable, to show which keys survive. The layout test
 * applies one change at a time and undoes it, comparing with a single layout taken at the start.
 */
#include "display/display_descriptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "agent/json_output.h"
#include "platform/core/knob.h"
#include "platform/desktop/config_transaction.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/virtual_display.h"
#include "tests/support/agent_log.h"

namespace plat {
// Failures show values as JSON rather than as bytes.
void PrintTo(const Value& v, std::ostream* os) { *os << pelio::jsonString(v); }
}  // namespace plat

namespace pelio {
namespace {

namespace desk = plat::desk;

// Comparing whole key sets catches an unexpected extra key as well as a missing one, which looking
// up single keys would not.
std::set<std::string> keysOf(const plat::Dict& d) {
  std::set<std::string> keys;
  for (const auto& [k, v] : d) keys.insert(k);
  return keys;
}

// "current" is left out on purpose: it appears when the display has a current mode, so tests add
// it to their copy where they expect it.
const std::set<std::string> kFixedKeys = {"id",         "vendor",     "model",    "serial", "online", "bounds",
                                          "pixelsWide", "pixelsHigh", "mirrorOf", "asleep", "modes"};

// A second monitor to the right of the built-in display.
desk::admin::DisplaySpec monitorSpec() {
  // The origin x of 1512 is the built-in display's width in points, so the two sit edge to edge.
  // Both modes measure 1920 x 1080 points but differ in pixels, which the low-resolution layout
  // row depends on, as it does on their order.
  desk::admin::DisplaySpec spec;
  spec.name = "Desk";
  spec.vendor = 0x10AC;
  spec.product = 0x4101;
  spec.serial = 77;
  spec.origin = plat::Point{1512, 0};
  spec.modes = {desk::Mode{1920, 1080, 3840, 2160, 60.0}, desk::Mode{1920, 1080, 1920, 1080, 60.0}};
  return spec;
}

class DisplayDescriptions : public testing::Test {
 protected:
  void SetUp() override { test::useOwnAgentDirectories("display_core_tests"); }
};

TEST_F(DisplayDescriptions, ModeKeepsEveryFieldWithItsKind) {
  // The values probe the number kinds: 0xFFFFFFF0 must come out as 4294967280, not as a negative
  // 32-bit number, while the mode id -7 must keep its sign.
  desk::Mode m{1920, 1080, 3840, 2160, 59.94, 0xFFFFFFF0u, false, -7, false};
  EXPECT_EQ(jsonString(modeJSON(m)),
            R"({"flags":4294967280,"gui":false,"h":1080,"hz":59.94,"id":-7,"ph":2160,"pw":3840,"w":1920})");
  // A whole rate is still floating point: the host reads "hz" as a double.
  m.refreshHz = 60;
  EXPECT_TRUE(modeJSON(m).at("hz").isDouble());
}

TEST_F(DisplayDescriptions, BuiltInDisplay) {
  const desk::DisplayId id = desk::mainDisplay();
  plat::Dict d = displayJSON(id);
  std::set<std::string> want = kFixedKeys;
  want.insert("current");
  EXPECT_EQ(keysOf(d), want);
  EXPECT_EQ(d.at("id"), plat::Value(id));
  EXPECT_EQ(d.at("vendor"), plat::Value(3502));
  EXPECT_EQ(d.at("model"), plat::Value(45079));
  EXPECT_EQ(d.at("serial"), plat::Value(1));
  EXPECT_EQ(d.at("online"), plat::Value(true));
  EXPECT_EQ(d.at("bounds"), plat::Value("(0.0, 0.0, 1512.0, 982.0)"));
  EXPECT_EQ(d.at("pixelsWide"), plat::Value(1512));  // points, as the window server answers
  EXPECT_EQ(d.at("pixelsHigh"), plat::Value(982));
  EXPECT_EQ(d.at("mirrorOf"), plat::Value(0));
  EXPECT_EQ(d.at("asleep"), plat::Value(false));
  EXPECT_EQ(d.at("current"), plat::Value(modeJSON(*desk::currentMode(id))));
  // Pixels are found in the current mode: 3024 here against 1512 points in "pixelsWide", two
  // pixels to a point.
  EXPECT_EQ(d.at("current").find("pw")->asInt(), 3024);
  // The low-resolution duplicate is listed too, in the window server's order.
  const plat::Array& modes = *d.at("modes").asArray();
  ASSERT_EQ(modes.size(), 3u);
  // The second argument asks for the duplicates as well. Comparing index by index then fixes the
  // order, not just the contents.
  auto stored = *desk::allModes(id, true);
  for (size_t i = 0; i < modes.size(); ++i) EXPECT_EQ(modes[i], plat::Value(modeJSON(stored[i]))) << i;

  // State that changes is read afresh at each call.
  desk::admin::setAsleep(id, true);
  EXPECT_EQ(displayJSON(id).at("asleep"), plat::Value(true));
}

// Displays that lack a part of their description still get the fixed keys.
TEST_F(DisplayDescriptions, DisplaysMissingModesOrIdentity) {
  // `current` says whether that key is expected and `modes` how many entries the list has. Without
  // `bounds` the row requires a string but leaves its value open.
  struct Case {
    std::string what;
    std::function<desk::DisplayId()> display;
    bool online;
    bool current;
    size_t modes;
    std::optional<std::string> bounds;
  };
  const Case cases[] = {
      {"never known", [] { return desk::DisplayId{4242}; }, false, false, 0, "(0.0, 0.0, 0.0, 0.0)"},
      {"mode list unreadable",
       [] {
         plat::knob::set("desk.modes.unreadable", std::to_string(desk::mainDisplay()));
         return desk::mainDisplay();
       },
       true, true, 0, "(0.0, 0.0, 1512.0, 982.0)"},
      {"no current mode",
       [] {
         plat::knob::set("desk.mode.none", std::to_string(desk::mainDisplay()));
         return desk::mainDisplay();
       },
       true, false, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    desk::DisplayId id = c.display();
    plat::Dict d = displayJSON(id);
    // The knob has to be set while displayJSON runs and gone before the next row. Clearing it
    // ahead of the checks matters because a failed ASSERT leaves the test at once.
    plat::knob::clearAll();
    std::set<std::string> want = kFixedKeys;
    if (c.current) want.insert("current");
    EXPECT_EQ(keysOf(d), want);
    EXPECT_EQ(d.at("id"), plat::Value(id));
    EXPECT_EQ(d.at("online"), plat::Value(c.online));
    // An unreadable list must still give an array, an empty one. Stopping here on failure also
    // protects the next line, which dereferences asArray().
    ASSERT_TRUE(d.at("modes").isArray());
    EXPECT_EQ(d.at("modes").asArray()->size(), c.modes);
    EXPECT_TRUE(d.at("bounds").isString());
    if (c.bounds) {
      EXPECT_EQ(d.at("bounds"), plat::Value(*c.bounds));
    }
  }
  // A display taken off line is still described, as off line.
  desk::DisplayId other = desk::admin::addDisplay(monitorSpec());
  // Off line is not the same as removed: the desktop still knows the display, so its serial stays
  // readable, unlike the never-known id in the table.
  desk::admin::setOnline(other, false);
  plat::Dict d = displayJSON(other);
  EXPECT_EQ(d.at("online"), plat::Value(false));
  EXPECT_EQ(d.at("serial"), plat::Value(77));
}

TEST_F(DisplayDescriptions, AllModesListsTheLowResolutionDuplicates) {
  desk::VirtualDisplayDescriptor desc;
  desc.name = "Pelio";
  desc.maxPixelsWide = 3840;
  desc.maxPixelsHigh = 2160;
  desc.sizeInMillimeters = plat::Size{384, 216};
  desc.vendorID = 0x5045;
  desc.productID = 0x5350;
  desc.serialNum = 1;
  auto vd = desk::VirtualDisplay::create(desc);
  ASSERT_TRUE(vd);
  desk::VirtualDisplaySettings s;
  s.hiDPI = true;
  // With hiDPI on, each requested mode is listed at full resolution and again as a low-resolution
  // duplicate, so 2 requests give 4 modes, 2 of them duplicates, over 2 point sizes.
  s.modes = {*desk::VirtualDisplayMode::make(1920, 1080, 60), *desk::VirtualDisplayMode::make(1280, 720, 60)};
  ASSERT_TRUE(vd->applySettings(s));

  auto modes = allModes(vd->displayID());
  EXPECT_EQ(modes, *desk::allModes(vd->displayID(), true));
  ASSERT_EQ(modes.size(), 4u);
  size_t duplicates = 0;
  std::set<std::pair<uint32_t, uint32_t>> pointSizes;
  for (const auto& m : modes) {
    duplicates += m.duplicate ? 1 : 0;
    pointSizes.insert({m.pointWidth, m.pointHeight});
  }
  EXPECT_EQ(duplicates, 2u);
  EXPECT_EQ(pointSizes.size(), 2u);  // two modes share each point size
  EXPECT_EQ(displayJSON(vd->displayID()).at("modes").asArray()->size(), 4u);

  // The desktop's own call returns an optional; this wrapper turns an unknown display and an
  // unreadable list alike into an empty vector.
  EXPECT_TRUE(allModes(4242).empty());
  plat::knob::set("desk.modes.unreadable", "all");
  EXPECT_TRUE(allModes(vd->displayID()).empty());
}

// The layout is what the display self-tests compare to prove the desktop
// came back as it was: ids must not matter, places, sizes and main must.
TEST_F(DisplayDescriptions, LayoutComparesIdentityPlaceSizeAndMain) {
  desk::DisplayId other = desk::admin::addDisplay(monitorSpec());
  ASSERT_NE(other, 0u);
  const auto before = displayLayout();
  ASSERT_EQ(before.size(), 2u);
  // Sorted entries make the comparison independent of the order in which the desktop lists its
  // displays, which may change when one is plugged in again.
  EXPECT_TRUE(std::is_sorted(before.begin(), before.end()));
  EXPECT_EQ(before[0].find("\"id\""), std::string::npos);

  // Unplugged and plugged in again at the same place: a new id, an equal layout.
  ASSERT_TRUE(desk::admin::removeDisplay(other));
  // The layout must differ while the monitor is missing; otherwise the equality after plugging it
  // in again would prove nothing.
  EXPECT_NE(displayLayout(), before);
  desk::DisplayId again = desk::admin::addDisplay(monitorSpec());
  ASSERT_NE(again, other);
  EXPECT_EQ(displayLayout(), before);

  struct Change {
    std::string what;
    std::function<void()> apply;
    std::function<void()> undo;
  };
  // Remembered now, because mainDisplay() answers with the other display once the main one has
  // been swapped.
  const desk::DisplayId builtin = desk::mainDisplay();
  // The display placed at (0, 0) becomes the main one. Both moves go into one transaction, so the
  // desktop changes in a single step. The side display sits at the main one's width: 1920 when the
  // monitor is main, 1512 when the built-in is.
  auto swapMain = [&](desk::DisplayId toMain, desk::DisplayId toSide, int32_t sideX) {
    auto begun = desk::beginConfig();
    ASSERT_TRUE(begun.cfg);
    desk::configureOrigin(*begun.cfg, toMain, 0, 0);
    desk::configureOrigin(*begun.cfg, toSide, sideX, 0);
    ASSERT_EQ(desk::completeConfig(*begun.cfg, desk::ConfigScope::permanent), plat::kStatusOK);
  };
  const Change changes[] = {
      {"moved by one point", [&] { desk::admin::setOrigin(again, {1513, 0}); },
       [&] { desk::admin::setOrigin(again, {1512, 0}); }},
      // Same point size, so the same bounds: only the pixels differ.
      {"low-resolution mode", [&] { desk::admin::setCurrentMode(again, desk::allModes(again, true)->at(1).ioModeID); },
       [&] { desk::admin::setCurrentMode(again, desk::allModes(again, true)->at(0).ioModeID); }},
      {"other main display", [&] { swapMain(again, builtin, 1920); }, [&] { swapMain(builtin, again, 1512); }},
      {"another serial",
       [&] {
         desk::admin::removeDisplay(again);
         auto spec = monitorSpec();
         spec.serial = 78;
         // `again` is captured by reference and reassigned, so the undo step removes this
         // replacement and not the id that is already gone.
         again = desk::admin::addDisplay(spec);
       },
       [&] {
         desk::admin::removeDisplay(again);
         again = desk::admin::addDisplay(monitorSpec());
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    c.apply();
    EXPECT_NE(displayLayout(), before);
    c.undo();
    // Each undo has to restore the layout exactly, since `before` is shared and a leftover change
    // would spoil the rows that follow.
    EXPECT_EQ(displayLayout(), before);
  }
}

}  // namespace
}  // namespace pelio
