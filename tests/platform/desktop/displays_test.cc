/*
 * Checks the display queries against the shared desktop: the built-in display it starts with,
 * displays added through admin, and answers that knobs turn into failures. An id the desktop does
 * not know gives an empty or zero answer instead of an error. A knob set with a use count of 1
 * spoils a single answer, while one set without a count holds until it is cleared, which is why
 * the mode test clears its knobs before it goes on.
 */
#include "platform/desktop/displays.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/core/knob.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/permission.h"

namespace plat::desk {
namespace {

TEST(DeskDisplays, DefaultDesktopHasOneBuiltinHiDPIDisplay) {
  auto list = onlineDisplays(32);
  ASSERT_EQ(list.status, kStatusOK);
  ASSERT_EQ(list.count, 1u);
  DisplayId id = list.ids[0];
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(mainDisplay(), id);
  EXPECT_TRUE(isBuiltin(id));
  EXPECT_TRUE(isOnline(id));
  EXPECT_TRUE(isActive(id));
  EXPECT_FALSE(isAsleep(id));
  EXPECT_EQ(displayName(id), "Built-in");
  EXPECT_NE(vendorNumber(id), 0x5045u);
  EXPECT_NE(modelNumber(id), 0x5350u);
  EXPECT_EQ(bounds(id), (Rect{{0, 0}, {1512, 982}}));
  // Pixel-size queries answer the mode's point size; the mode has the pixels.
  EXPECT_EQ(pixelsWide(id), 1512u);
  EXPECT_EQ(pixelsHigh(id), 982u);
  auto mode = currentMode(id);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->pixelWidth, 3024u);
  EXPECT_EQ(mode->pixelHeight, 1964u);
  EXPECT_EQ(mode->refreshHz, 120);
  // The flag decides whether modes marked duplicate are listed: three with it, two without, the 1×
  // mode being the one left out.
  auto all = allModes(id, true);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].refreshHz, 60);
  EXPECT_TRUE((*all)[2].duplicate);
  EXPECT_EQ((*all)[2].pixelWidth, 1512u);
  EXPECT_EQ(allModes(id, false)->size(), 2u);
  EXPECT_TRUE(capturePermitted());
}

TEST(DeskDisplays, UnknownIdsGiveNothing) {
  constexpr DisplayId kUnknown = 77;
  EXPECT_TRUE(bounds(kUnknown).isEmpty());
  EXPECT_EQ(pixelsWide(kUnknown), 0u);
  EXPECT_EQ(vendorNumber(kUnknown), 0u);
  EXPECT_EQ(serialNumber(kUnknown), 0u);
  EXPECT_FALSE(isOnline(kUnknown));
  EXPECT_FALSE(isBuiltin(kUnknown));
  EXPECT_EQ(mirrorOf(kUnknown), 0u);
  EXPECT_FALSE(currentMode(kUnknown));
  EXPECT_FALSE(allModes(kUnknown, true));
  EXPECT_FALSE(refreshGrid(kUnknown));
}

TEST(DeskDisplays, OnlineListLimitsAndFailureKnob) {
  EXPECT_EQ(onlineDisplays(0).count, 0u);
  EXPECT_EQ(onlineDisplays(1).count, 1u);
  knob::set("desk.online", "fail", 1);
  // A failed query must not hand out a partial list: the status comes with a zero count and no
  // ids.
  auto failed = onlineDisplays(32);
  EXPECT_EQ(failed.status, 1001);
  EXPECT_EQ(failed.count, 0u);
  EXPECT_TRUE(failed.ids.empty());
  EXPECT_EQ(onlineDisplays(32).count, 1u);  // one use only
}

TEST(DeskDisplays, ManyDisplaysAreListedInOrderUpToTheLimit) {
  admin::DisplaySpec spec;
  spec.modes.push_back(Mode{640, 480, 640, 480, 60, 3, true, 0, false});
  // Starts with id 1, the built-in display, so 39 additions make 40: limits of 32 and 33 cut the
  // list short, and 64 returns all 40.
  std::vector<DisplayId> added{1};
  for (int i = 0; i < 39; ++i) added.push_back(admin::addDisplay(spec));
  EXPECT_EQ(onlineDisplays(32).count, 32u);
  auto list = onlineDisplays(33);
  ASSERT_EQ(list.count, 33u);
  EXPECT_TRUE(std::equal(list.ids.begin(), list.ids.end(), added.begin()));
  EXPECT_EQ(onlineDisplays(64).count, 40u);
}

TEST(DeskDisplays, OneShotKnobSetBeforeTheDesktopOpensStaysOneShot) {
  knob::set("desk.online", "fail", 1);
  EXPECT_EQ(onlineDisplays(32).status, 1001);
  EXPECT_EQ(onlineDisplays(32).status, 0);
}

TEST(DeskDisplays, ModeKnobs) {
  knob::set("desk.modes.unreadable", "1");
  EXPECT_FALSE(allModes(1, true));
  knob::clear("desk.modes.unreadable");
  knob::set("desk.mode.none", "all");
  EXPECT_FALSE(currentMode(1));
  knob::clear("desk.mode.none");
  EXPECT_TRUE(currentMode(1));
}

TEST(DeskDisplays, PermissionIsSharedAndRequestNeedsTheKnob) {
  setCapturePermitted(false);
  EXPECT_FALSE(requestCapturePermission());
  // With this knob the request itself turns the permission on, as the plain query afterwards
  // shows.
  knob::set("desk.permission.requestGrants", "1");
  EXPECT_TRUE(requestCapturePermission());
  EXPECT_TRUE(capturePermitted());
}

TEST(DeskDisplays, RefreshGridFollowsTheMode) {
  auto grid = refreshGrid(1);
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->hz, 120);
  EXPECT_GT(grid->periodTicks, 0u);
  // This tick lies exactly on the grid, and nextAfter() is strictly later: with epoch 0 and period
  // 10, t is 50, so 50 gives 60 and 49 gives 50.
  uint64_t t = grid->epochTicks + 5 * grid->periodTicks;
  EXPECT_EQ(grid->nextAfter(t), t + grid->periodTicks);
  EXPECT_EQ(grid->nextAfter(t - 1), t);
}

}  // namespace
}  // namespace plat::desk
