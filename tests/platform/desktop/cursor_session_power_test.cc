/*
 * Covers the rest of the desktop state: cursor images, pointer, session dictionary, power
 * assertions, screen descriptions and change notifications. The tests write through the API,
 * through platctl or from a forked child, and read back through the API, which shows that the
 * state is shared between processes. Knobs given a count of 1 alter one later call, so the call
 * after it sees the normal result again. The cursor tests also look into the store itself to
 * follow image memory and pins.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/core/knob.h"
#include "platform/desktop/compose.h"
#include "platform/desktop/cursor.h"
#include "platform/desktop/desktop_store.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/power.h"
#include "platform/desktop/reconfigure.h"
#include "platform/desktop/screen.h"
#include "platform/desktop/session.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/serial_queue.h"
#include "tests/platform/desktop/desk_test_util.h"

namespace plat::desk {
namespace {

TEST(DeskCursor, SeedCountsEverySetEvenOfTheSameImage) {
  // The seed is compared with its starting value, so the test does not depend on how often the
  // cursor was set before.
  int32_t seed = cursorSeed();
  std::vector<uint8_t> img(8 * 8 * 4, 0x7f);
  ASSERT_TRUE(setCursor(img.data(), 8, 8, Size{4, 4}, Point{1, 2}));
  ASSERT_TRUE(setCursor(img.data(), 8, 8, Size{4, 4}, Point{1, 2}));
  EXPECT_EQ(cursorSeed(), seed + 2);
  ASSERT_EQ(test::platctl({"cursor", "bump"}).status, 0);
  EXPECT_EQ(cursorSeed(), seed + 3);
  auto c = currentCursor();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sizePt(), (Size{4, 4}));
  EXPECT_EQ(c->hotSpotPt(), (Point{1, 2}));
  auto image = c->image();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 8u);
  // Rows are packed: 8 pixels of 4 bytes make 32.
  EXPECT_EQ(image->bytesPerRow, 32u);
  EXPECT_EQ(image->bytes, img);
  // A zero width and a width of 2048 are both refused. img holds only 256 bytes, so the size has
  // to be rejected before pixels are read.
  EXPECT_FALSE(setCursor(img.data(), 0, 8, Size{4, 4}, Point{}));
  EXPECT_FALSE(setCursor(img.data(), 2048, 8, Size{4, 4}, Point{}));
}

TEST(DeskCursor, LargeCursorFromAnotherProcess) {
  ASSERT_EQ(test::platctl({"cursor", "set", "512x512", "--size-pt", "256x256", "--noise"}).status, 0);
  auto c = currentCursor();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sizePt(), (Size{256, 256}));
  EXPECT_EQ(c->image()->width, 512u);
}

// Arena granules in use (cursor images live there, next to window surfaces).
size_t granulesInUse() {
  detail::Guard g;
  // The store keeps one bit per granule, so the sum of the set bits is the number in use. The
  // guard is held for the whole count.
  size_t n = 0;
  for (auto byte : g->granules) n += static_cast<size_t>(__builtin_popcount(byte));
  return n;
}

TEST(DeskCursor, AnImageBeingReadOutlivesItsReplacementAndNoneLeaks) {
  std::vector<uint8_t> first(256 * 256 * 4, 0x11), second(256 * 256 * 4, 0x22);
  size_t windowsOnly = granulesInUse();
  ASSERT_TRUE(setCursor(first.data(), 256, 256, Size{128, 128}, Point{}));
  size_t inUse = granulesInUse();
  // What one image costs is measured, not computed, so the checks below do not depend on the
  // granule size.
  size_t oneImage = inUse - windowsOnly;
  ASSERT_GT(oneImage, 0u);
  // A reader has pinned the first image and copies it while it is replaced.
  detail::Store& store = detail::Store::get();
  int slot = store.processSlot();
  ASSERT_GE(slot, 0);
  detail::CursorImagePin pin;
  {
    // The pin is taken under the guard, which ends with this block. From then on the pin alone
    // keeps the first image from being freed by its replacement.
    detail::Guard g(store);
    pin = detail::pinCursorImageLocked(g, slot);
  }
  // Offset 0 stands for no image, so a real pin has to have another value.
  ASSERT_NE(pin.offset, 0u);
  ASSERT_TRUE(setCursor(second.data(), 256, 256, Size{128, 128}, Point{}));
  // Both images are in the arena now: the current one and the pinned one it replaced.
  EXPECT_EQ(granulesInUse(), inUse + oneImage) << "the pinned image was freed";
  // The pin is moved in and given up by the copy. As its last reader leaves, the replaced image's
  // memory is freed, which the next line checks.
  EXPECT_EQ(detail::copyPinnedCursorImage(store, std::move(pin)), first);
  EXPECT_EQ(granulesInUse(), inUse) << "the replaced image stayed after its last reader";
  EXPECT_EQ(currentCursor()->image()->bytes, second);
  // Twenty more replacements must not raise the count; a leak of one image each would show
  // clearly.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(setCursor(first.data(), 256, 256, Size{128, 128}, Point{}));
  EXPECT_EQ(granulesInUse(), inUse);
}

TEST(DeskCursor, ReadersSeeWholeImagesWhileAnotherThreadSetsThem) {
  // Every image is one byte value throughout: a torn copy would mix two.
  std::vector<uint8_t> start(128 * 128 * 4, 0xee);
  // Set before the writer starts, so the reader never meets a cursor of another size, which it
  // would count as torn.
  ASSERT_TRUE(setCursor(start.data(), 128, 128, Size{64, 64}, Point{}));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<uint8_t> img(128 * 128 * 4);
    for (int i = 0; i < 200; ++i) {
      // i stays below 200 and fits in a byte, so successive images have different values.
      std::fill(img.begin(), img.end(), static_cast<uint8_t>(i));
      setCursor(img.data(), 128, 128, Size{64, 64}, Point{});
    }
    done = true;
  });
  int reads = 0, torn = 0;
  // At least five reads are made even if the writer finishes first.
  while (!done || reads < 5) {
    auto image = currentCursor()->image();
    // The order matters: a missing image and a wrong size are ruled out before bytes[0] is read. A
    // whole image has 128 * 128 * 4 = 65536 equal bytes.
    if (!image || image->bytes.size() != 128u * 128 * 4 ||
        std::count(image->bytes.begin(), image->bytes.end(), image->bytes[0]) != 128 * 128 * 4)
      ++torn;
    if (!leaseScene(1)) ++torn;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

TEST(DeskCursor, KnobsAndTheArrow) {
  auto arrow = arrowCursor();
  ASSERT_TRUE(arrow.image());
  // The arrow has two pixels per point.
  EXPECT_EQ(arrow.image()->width, 2 * arrow.sizePt().width);
  // The default desktop shows the arrow.
  EXPECT_EQ(currentCursor()->image()->width, arrow.image()->width);
  knob::set("desk.cursor.none", "1", 1);
  EXPECT_FALSE(currentCursor());
  // The knob was used up by the call before, so this one returns a cursor that can be
  // dereferenced. The knobs below then act on c.image() one call at a time.
  auto c = *currentCursor();
  knob::set("desk.cursor.image", "none", 1);
  EXPECT_FALSE(c.image());
  knob::set("desk.cursor.data", "none", 1);
  EXPECT_TRUE(c.image()->bytes.empty());
  knob::set("desk.cursor.zeroWidth", "1", 1);
  EXPECT_EQ(c.image()->width, 0u);
}

TEST(DeskPointer, WarpsAreRecordedAndHidesCounted) {
  // The pointer starts in the middle of the default 1512 × 982 display: (756,491).
  EXPECT_EQ(*pointerLocation(), (Point{756, 491}));
  EXPECT_EQ(warpPointer(Point{10, 20}), 0);
  ASSERT_EQ(test::platctl({"pointer", "30,40"}).status, 0);
  EXPECT_EQ(*pointerLocation(), (Point{30, 40}));
  auto trail = warpTrail();
  // Both warps are in the trail, oldest first, although the second came from platctl.
  ASSERT_EQ(trail.size(), 2u);
  EXPECT_EQ(trail[0], (Point{10, 20}));
  knob::set("desk.pointer.noEvent", "1", 1);
  EXPECT_FALSE(pointerLocation());
  // Hides nest: after two hides one show is not enough, and the second makes the cursor visible.
  hideCursor();
  hideCursor();
  showCursor();
  EXPECT_FALSE(cursorVisible());
  showCursor();
  EXPECT_TRUE(cursorVisible());
}

TEST(DeskSession, DictionaryFromTheStoreAndKnobs) {
  auto d = sessionDictionary();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->find(kSessionScreenIsLockedKey)->asBool(), false);
  EXPECT_EQ(d->find(kSessionOnConsoleKey)->asBool(), true);
  ASSERT_EQ(test::platctl({"session", "--locked", "on", "--console", "off"}).status, 0);
  d = sessionDictionary();
  EXPECT_EQ(d->find(kSessionScreenIsLockedKey)->asBool(), true);
  EXPECT_EQ(d->find(kSessionOnConsoleKey)->asBool(), false);
  knob::set("desk.session", "nil", 1);
  EXPECT_FALSE(sessionDictionary());
  // The knob's value is the key whose entry turns into a string, which lets callers be tested
  // against a wrongly typed value.
  knob::set("desk.session.wrongKind", std::string(kSessionOnConsoleKey), 1);
  EXPECT_TRUE(sessionDictionary()->find(kSessionOnConsoleKey)->isString());
  // The knob wins over the store, where platctl has set locked to on.
  knob::set("desk.session.locked", "0", 1);
  EXPECT_EQ(sessionDictionary()->find(kSessionScreenIsLockedKey)->asBool(), false);
}

TEST(DeskPower, AssertionsAndUserActivity) {
  auto a = createAssertion(kAssertionPreventUserIdleDisplaySleep, kAssertionLevelOn, "Pelio virtual display lifetime");
  ASSERT_EQ(a.status, 0);
  EXPECT_NE(a.id, 0u);
  auto list = assertions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].reason, "Pelio virtual display lifetime");
  EXPECT_EQ(list[0].pid, getpid());
  EXPECT_EQ(list[0].releasedTicks, 0u);
  EXPECT_EQ(releaseAssertion(a.id), 0);
  // A released assertion stays listed with a non-zero release time, and zero means still held.
  // Releasing it twice reports not found.
  EXPECT_NE(assertions()[0].releasedTicks, 0u);
  EXPECT_EQ(releaseAssertion(a.id), kErrPowerNotFound);
  knob::set("desk.power.create", "-536870212", 1);
  EXPECT_EQ(createAssertion(kAssertionPreventUserIdleDisplaySleep, 255, "x").status, -536870212);

  ASSERT_EQ(test::platctl({"display", "sleep", "1"}).status, 0);
  EXPECT_TRUE(isAsleep(1));
  uint32_t id = 0;
  // The first declaration fails with the knob's status and leaves the display asleep. Only the
  // second wakes it, so the activity count ends at 1.
  knob::set("desk.power.activity", "-1", 1);
  EXPECT_EQ(declareUserActivity("Pelio virtual display", 0, id), -1);
  EXPECT_TRUE(isAsleep(1));
  EXPECT_EQ(declareUserActivity("Pelio virtual display", 0, id), 0);
  EXPECT_NE(id, 0u);
  EXPECT_FALSE(isAsleep(1));
  EXPECT_EQ(userActivity().count, 1u);
}

TEST(DeskScreens, FramesAreYUpAndKnobsShapeTheDescription) {
  ASSERT_EQ(test::platctl({"display", "add", "--points", "800x600", "--origin", "1512,100", "--hz", "60"}).status, 0);
  auto list = screens();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].frame, (Rect{{0, 0}, {1512, 982}}));
  EXPECT_EQ(list[0].backingScaleFactor, 2);
  EXPECT_EQ(list[0].maximumFramesPerSecond, 120);
  // Origins are given from the top down, but frames count up from the main display's bottom edge.
  // The added display ends at 100 + 600 = 700 from the top, so its frame starts at 982 - 700 =
  // 282.
  EXPECT_EQ(list[1].frame, (Rect{{1512, 982.0 - 700}, {800, 600}}));
  EXPECT_EQ(list[1].deviceDescription.find(kScreenNumberKey)->asInt(), 2);
  // Set without a count, so each value holds until the next set replaces it.
  knob::set("desk.screen.2", "numberNotNumber");
  EXPECT_TRUE(screens()[1].deviceDescription.find(kScreenNumberKey)->isString());
  knob::set("desk.screen.2", "numberMissing");
  EXPECT_FALSE(screens()[1].deviceDescription.find(kScreenNumberKey));
  knob::set("desk.screen.2", "absent");
  EXPECT_EQ(screens().size(), 1u);
}

TEST(DeskReconfigure, ChangesOfAnotherProcessAreNotified) {
  rt::SerialQueue queue("reconfigure");
  std::mutex m;
  std::vector<std::pair<DisplayId, uint32_t>> seen;
  rt::Semaphore got(0);
  // The callback runs on the queue, so seen is shared under m. The token is declared after the
  // state its callback captures, so a failed ASSERT that returns early destroys the token first.
  auto token = onReconfigure(queue, [&](DisplayId id, uint32_t flags) {
    std::lock_guard lk(m);
    seen.emplace_back(id, flags);
    got.signal();
  });
  uint64_t gen = desktopGeneration();
  auto r = test::platctl({"display", "add"});
  ASSERT_EQ(r.status, 0);
  // The change may have happened before the wait begins, so a generation that already differs is
  // accepted too.
  EXPECT_TRUE(waitForChange(gen, 0.0) || desktopGeneration() != gen);
  ASSERT_TRUE(got.wait(3.0));
  // platctl prints the new display's id; stoul stops at the first character that is not a digit.
  DisplayId added = static_cast<DisplayId>(std::stoul(r.out));
  {
    std::lock_guard lk(m);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].first, added);
    EXPECT_TRUE(seen[0].second & kReconfigureAdded);
  }
  ASSERT_EQ(test::platctl({"display", "remove", std::to_string(added)}).status, 0);
  // Searches the whole list, because the removal need not be the next notification after the
  // addition.
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lk(m);
    for (auto& [id, flags] : seen)
      if (id == added && (flags & kReconfigureRemoved)) return true;
    return false;
  }));
  token.reset();
}

TEST(DeskReconfigure, WaitForChangeWakesAcrossProcesses) {
  uint64_t gen = desktopGeneration();
  // With no change the wait runs out and gives false; gen is still current for the wait below.
  EXPECT_FALSE(waitForChange(gen, 0.05));
  pid_t kid = test::forkChild([] {
    // The delay lets the parent start waiting first, so the warp has to wake a sleeping process.
    usleep(50'000);
    warpPointer(Point{1, 1});
    return 0;
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitForChange(gen, 3.0));
  // Well under the 3 s timeout, so the wait ended because of the change and not by running out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  test::waitChild(kid);
}

}  // namespace
}  // namespace plat::desk
