/*
 * Covers a virtual display's life: a descriptor creates it, applySettings() gives it modes, and
 * dropping the object takes it off line after a delay. A display has no current mode until
 * settings are applied. Removal is not immediate, so the tests poll with eventually() instead of
 * checking right after reset(). Knobs with a use count of 1 make single steps fail or choose
 * differently, and platctl plays the other process that ends or adds a display.
 */
#include "platform/desktop/virtual_display.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/core/knob.h"
#include "platform/desktop/displays.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/serial_queue.h"
#include "tests/platform/desktop/desk_test_util.h"

namespace plat::desk {
namespace {

// Each entry is width, height and refresh rate. The result of make() is used unchecked, so this
// must not be called while the desk.vd.modeFail knob is set.
VirtualDisplaySettings settings(bool hiDPI, std::vector<std::array<uint32_t, 3>> modes) {
  VirtualDisplaySettings s;
  s.hiDPI = hiDPI;
  for (auto [w, h, hz] : modes) s.modes.push_back(*VirtualDisplayMode::make(w, h, hz));
  return s;
}

// With hiDPI a size is offered at 2× if its doubled pixels fit the maximum, followed by the 1×
// mode marked duplicate. 1920 × 1080 doubles to exactly 3840 × 2160 and still fits; 2560 × 1440
// would need 5120 × 2880, so only its 1× mode remains, and that one is not a duplicate.
TEST(DeskVirtualDisplay, OfferedModes) {
  struct Case {
    bool hiDPI;
    uint32_t w, h;
    std::vector<std::array<uint32_t, 5>> want;  // pt w, pt h, px w, px h, duplicate
  };
  const Case cases[] = {
      {true, 1920, 1080, {{1920, 1080, 3840, 2160, 0}, {1920, 1080, 1920, 1080, 1}}},
      {true, 2560, 1440, {{2560, 1440, 2560, 1440, 0}}},  // 2× does not fit 3840 × 2160
      {false, 1920, 1080, {{1920, 1080, 1920, 1080, 0}}},
      {false, 4096, 2160, {}},  // beyond maxPixels
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + (c.hiDPI ? " hiDPI" : ""));
    auto modes = offeredModes(settings(c.hiDPI, {{c.w, c.h, 120}}), 3840, 2160);
    // Stops here on a wrong count, because the loop indexes the expected list by the returned one.
    ASSERT_EQ(modes.size(), c.want.size());
    for (size_t i = 0; i < modes.size(); ++i) {
      EXPECT_EQ(modes[i].pointWidth, c.want[i][0]);
      EXPECT_EQ(modes[i].pointHeight, c.want[i][1]);
      EXPECT_EQ(modes[i].pixelWidth, c.want[i][2]);
      EXPECT_EQ(modes[i].pixelHeight, c.want[i][3]);
      EXPECT_EQ(modes[i].duplicate, c.want[i][4] != 0);
      EXPECT_EQ(modes[i].refreshHz, 120);
    }
  }
  EXPECT_EQ(VirtualDisplaySettings{}.refreshDeadline, 0.0);
}

TEST(DeskVirtualDisplay, CreatedRightOfTheRestNotMainWithNewIds) {
  auto vd = VirtualDisplay::create(test::pelioDescriptor());
  ASSERT_TRUE(vd);
  DisplayId id = vd->displayID();
  EXPECT_GT(id, 1u);
  EXPECT_TRUE(isOnline(id));
  EXPECT_TRUE(isVirtual(id));
  EXPECT_EQ(vendorNumber(id), 0x5045u);
  EXPECT_EQ(modelNumber(id), 0x5350u);
  EXPECT_EQ(serialNumber(id), 1u);
  EXPECT_FALSE(currentMode(id));  // no mode before settings
  ASSERT_TRUE(vd->applySettings(settings(true, {{1920, 1080, 120}, {1280, 720, 60}})));
  EXPECT_EQ(bounds(id), (Rect{{1512, 0}, {1920, 1080}}));
  EXPECT_EQ(currentMode(id)->pixelWidth, 3840u);
  // Both sizes fit at 2×, so each gives a 2× mode and a 1× duplicate: four in all, two without the
  // duplicates.
  EXPECT_EQ(allModes(id, true)->size(), 4u);
  EXPECT_EQ(allModes(id, false)->size(), 2u);
  EXPECT_EQ(mainDisplay(), 1u);
  EXPECT_EQ(bounds(1).origin, (Point{0, 0}));

  vd.reset();
  EXPECT_TRUE(test::eventually([&] { return !isOnline(id); }));
  auto again = VirtualDisplay::create(test::pelioDescriptor());
  ASSERT_TRUE(again);
  // The same descriptor, serial number included, still gets a higher id, so an old id can never
  // come to mean the new display.
  EXPECT_GT(again->displayID(), id);
}

TEST(DeskVirtualDisplay, RemovalDelayAndLingering) {
  knob::set("desk.vd.removeDelayMs", "150");
  auto vd = VirtualDisplay::create(test::pelioDescriptor());
  DisplayId id = vd->displayID();
  vd.reset();
  // 60 ms is well inside the 150 ms delay, so the display must still be there although its object
  // is gone.
  usleep(60'000);
  EXPECT_TRUE(isOnline(id));
  EXPECT_TRUE(test::eventually([&] { return !isOnline(id); }));

  knob::set("desk.vd.removeDelayMs", "never");
  vd = VirtualDisplay::create(test::pelioDescriptor(2));
  id = vd->displayID();
  vd.reset();
  // Five times the default delay of 20 ms: with "never" the display outlives its object for good.
  usleep(100'000);
  EXPECT_TRUE(isOnline(id));
}

TEST(DeskVirtualDisplay, InitialModeAndApplyKnobs) {
  // Applying succeeds, yet no mode becomes current, so callers cannot take success to mean that
  // there is one.
  knob::set("desk.vd.initialMode", "none", 1);
  auto vd = VirtualDisplay::create(test::pelioDescriptor());
  ASSERT_TRUE(vd->applySettings(settings(true, {{1920, 1080, 60}})));
  EXPECT_FALSE(currentMode(vd->displayID()));

  knob::set("desk.vd.initialMode", "wanted", 1);
  auto second = VirtualDisplay::create(test::pelioDescriptor(2));
  ASSERT_TRUE(second->applySettings(settings(false, {{800, 600, 60}, {1280, 720, 120}})));
  // The second of the two offered modes was picked, so the choice does not simply follow list
  // order.
  EXPECT_EQ(currentMode(second->displayID())->pointWidth, 1280u);

  // A resize keeps the current mode when it is still offered.
  ASSERT_TRUE(second->applySettings(settings(false, {{1280, 720, 120}, {640, 480, 60}})));
  EXPECT_EQ(currentMode(second->displayID())->pointWidth, 1280u);
  // There are two apply knobs: this one acts on a display that already has settings, and
  // desk.vd.apply.create below on the first settings of a new one.
  knob::set("desk.vd.apply.resize", "false", 1);
  EXPECT_FALSE(second->applySettings(settings(false, {{640, 480, 60}})));

  knob::set("desk.vd.apply.create", "false", 1);
  auto third = VirtualDisplay::create(test::pelioDescriptor(3));
  EXPECT_FALSE(third->applySettings(settings(false, {{640, 480, 60}})));

  knob::set("desk.vd.create", "nil", 1);
  EXPECT_FALSE(VirtualDisplay::create(test::pelioDescriptor(4)));
  knob::set("desk.vd.modeFail", "1", 1);
  EXPECT_FALSE(VirtualDisplayMode::make(640, 480, 60));
  knob::set("desk.vd.serialSetter", "absent", 1);
  EXPECT_FALSE(test::pelioDescriptor().hasSerialNumberSetter());
  // The single use went to the descriptor made on the line before, so this one has the setter
  // again.
  EXPECT_TRUE(test::pelioDescriptor().hasSerialNumberSetter());
}

TEST(DeskVirtualDisplay, BecomesMainKnob) {
  knob::set("desk.vd.becomesMain", "1", 1);
  auto vd = VirtualDisplay::create(test::pelioDescriptor());
  EXPECT_EQ(mainDisplay(), vd->displayID());
  // The main display sits at the origin, so the built-in one has to make room to the right.
  EXPECT_GT(bounds(1).origin.x, 0);
}

TEST(DeskVirtualDisplay, TerminationFromAnotherProcessCallsTheHandlerOnItsQueue) {
  rt::SerialQueue queue("vd");
  rt::Semaphore called(0);
  std::atomic<bool> onQueue{false};
  auto desc = test::pelioDescriptor();
  desc.queue = queue;
  desc.terminationHandler = [&](const std::optional<Value>&, const std::optional<Value>&) {
    // Stored before the signal, so the value is final once the wait below returns.
    onQueue = queue.isCurrent();
    called.signal();
  };
  auto vd = VirtualDisplay::create(desc);
  ASSERT_TRUE(vd);
  auto r = test::platctl({"vd", "terminate", std::to_string(vd->displayID())});
  ASSERT_EQ(r.status, 0);
  // Termination skips the removal delay: the display is off line by the time the tool has exited.
  EXPECT_FALSE(isOnline(vd->displayID()));
  ASSERT_TRUE(called.wait(3.0));
  EXPECT_TRUE(onQueue);

  // Releasing the object never calls it.
  auto quiet = test::pelioDescriptor(2);
  std::atomic<int> calls{0};
  quiet.queue = queue;
  quiet.terminationHandler = [&](const std::optional<Value>&, const std::optional<Value>&) { ++calls; };
  auto other = VirtualDisplay::create(quiet);
  DisplayId id = other->displayID();
  other.reset();
  EXPECT_TRUE(test::eventually([&] { return !isOnline(id); }));
  // Leaves time for a call that arrives late, since the handler would run on the queue some time
  // after the display has gone.
  usleep(100'000);
  EXPECT_EQ(calls, 0);
}

TEST(DeskVirtualDisplay, ForeignDisplaysFromTheTool) {
  auto r = test::platctl({"vd", "add-foreign", "--serial", "3", "--vanish-after", "120"});
  ASSERT_EQ(r.status, 0);
  DisplayId id = static_cast<DisplayId>(std::stoul(r.out));
  EXPECT_EQ(vendorNumber(id), 0x5045u);
  EXPECT_EQ(serialNumber(id), 3u);
  EXPECT_TRUE(isVirtual(id));
  // The tool that added the display has long exited, so it vanishes on its own schedule and not
  // through its owner's release.
  EXPECT_TRUE(test::eventually([&] { return !isOnline(id); }));
}

}  // namespace
}  // namespace plat::desk
