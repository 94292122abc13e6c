// Undo records of app-only changes live in a fixed table of the shared
// desktop. An agent makes and drops many virtual displays in one life, each
// moved or set to a mode with an app-only transaction; the records of those
// displays must go with them, or the table fills and a later app-only change
// of any display is no longer undone when its process dies.

#include <gtest/gtest.h>

#include "platform/desktop/config_transaction.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/virtual_display.h"
#include "tests/platform/desktop/desk_test_util.h"

namespace plat::desk {
namespace {

Status moveAppOnly(DisplayId id, int32_t x, int32_t y) {
  auto r = beginConfig();
  if (r.status != kStatusOK) return r.status;
  if (Status s = configureOrigin(*r.cfg, id, x, y); s != kStatusOK) return s;
  return completeConfig(*r.cfg, ConfigScope::appOnly);
}

TEST(DeskUndoRecords, AChangeIsStillUndoneAfterManyDroppedDisplays) {
  // Well beyond the table's 128 records: without freeing, the table is full
  // after about 126 displays.
  constexpr int kCycles = 200;
  VirtualDisplaySettings settings;
  settings.modes.push_back(*VirtualDisplayMode::make(1280, 720, 60));
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    auto vd = VirtualDisplay::create(test::pelioDescriptor());
    ASSERT_TRUE(vd);
    DisplayId id = vd->displayID();
    ASSERT_TRUE(vd->applySettings(settings));
    Point placed = bounds(id).origin;
    ASSERT_EQ(moveAppOnly(id, static_cast<int32_t>(placed.x), 100), kStatusOK);
    ASSERT_EQ(bounds(id).origin.y, 100);
    vd.reset();  // the production road: off line after the default removal delay
    ASSERT_TRUE(test::eventually([&] { return !isOnline(id); }));
  }

  DisplayId builtin = mainDisplay();
  ASSERT_NE(builtin, 0u);
  auto modes = *allModes(builtin, true);
  ASSERT_GE(modes.size(), 2u);
  ASSERT_TRUE(currentMode(builtin));
  int32_t before = currentMode(builtin)->ioModeID;
  const Mode& other = modes[0].ioModeID == before ? modes[1] : modes[0];
  pid_t kid = test::forkChild([&] {
    auto r = beginConfig();
    if (r.status != kStatusOK || configureMode(*r.cfg, builtin, other) != kStatusOK) return 1;
    if (completeConfig(*r.cfg, ConfigScope::appOnly) != kStatusOK) return 2;
    auto now = currentMode(builtin);
    return now && now->ioModeID == other.ioModeID ? 0 : 3;
  });
  ASSERT_EQ(test::waitChild(kid), 0);
  EXPECT_TRUE(test::eventually([&] {
    auto now = currentMode(builtin);
    return now && now->ioModeID == before;
  }))
      << "the dead child's mode change of the built-in display stayed";
}

}  // namespace
}  // namespace plat::desk
