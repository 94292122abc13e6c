/*
 * Covers windows on the shared desktop: the list other programs read, the drawing cycle, and what
 * happens when displays or owners go away. A drawer asks surface() for a back buffer, fills it and
 * publishes it with commit(); a reader takes leaseScene() and passes the lease to compose(), which
 * copies pixels into its own buffer. Window bounds are in points while surfaces and composed areas
 * are in pixels, twice as many on the built-in display. The menu bar is there from the start, so
 * window counts are one higher than what a test creates.
 */
#include "platform/desktop/window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "platform/core/knob.h"
#include "platform/desktop/compose.h"
#include "platform/desktop/config_transaction.h"
#include "platform/desktop/desktop_store.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/virtual_display.h"
#include "tests/platform/desktop/desk_test_util.h"

namespace plat::desk {
namespace {

// Gives null for a missing key; callers that dereference the result rely on the key being there.
const Value* key(const Value& v, std::string_view k) { return v.find(k); }

TEST(DeskWindows, ListIsFrontToBackWithTheirKeys) {
  WindowNumber low = createWindow(501, "Helper", 1, Rect{{10, 40}, {100, 50}}, 0, 0.5, false);
  WindowNumber high = createWindow(502, "Other", 1, Rect{{20, 60}, {100, 50}}, 3, 1, true);
  ASSERT_NE(low, 0u);
  ASSERT_NE(high, 0u);
  auto list = windowList(true);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // Menu bar (layer 24), then layer 3, then layer 0.
  EXPECT_EQ(*key((*list)[0], kWindowOwnerNameKey)->asString(), "Window Server");
  EXPECT_EQ(key((*list)[1], kWindowNumberKey)->asInt(), high);
  EXPECT_EQ(key((*list)[2], kWindowNumberKey)->asInt(), low);
  const Value& e = (*list)[2];
  EXPECT_EQ(key(e, kWindowOwnerPIDKey)->asInt(), 501);
  EXPECT_EQ(key(e, kWindowLayerKey)->asInt(), 0);
  EXPECT_EQ(key(e, kWindowAlphaKey)->asDouble(), 0.5);
  EXPECT_EQ(rectFromDict(*key(e, kWindowBoundsKey)), (Rect{{10, 40}, {100, 50}}));

  setLayer(low, 3);
  // Both windows are now on layer 3, where orderFront() decides. It does not cross layers, so the
  // menu bar stays at index 0.
  orderFront(low);
  list = windowList(true);
  EXPECT_EQ(key((*list)[1], kWindowNumberKey)->asInt(), low);
  // A hidden window leaves the on-screen list but still exists, so the full list keeps all three.
  hideWindow(low);
  EXPECT_EQ(windowList(true)->size(), 2u);
  EXPECT_EQ(windowList(false)->size(), 3u);
  EXPECT_TRUE(destroyWindow(low));
  EXPECT_FALSE(destroyWindow(low));
  // A window number of 0 means failure: first for a display that does not exist, then for a width
  // of zero.
  EXPECT_EQ(createWindow(1, "x", 99, Rect{{0, 0}, {10, 10}}, 0, 1, true), 0u);
  EXPECT_EQ(createWindow(1, "x", 1, Rect{{0, 0}, {0, 10}}, 0, 1, true), 0u);
}

TEST(DeskWindows, ListKnobs) {
  WindowNumber n = createWindow(7, "Helper", 1, Rect{{0, 0}, {10, 10}}, 0, 1, true);
  std::string p = "desk.window." + std::to_string(n);
  knob::set("desk.windows", "null", 1);
  EXPECT_FALSE(windowList(true));
  knob::set("desk.windows", "notArray", 1);
  EXPECT_FALSE(windowList(true));
  // The knob is set again because the call above used it up. windowList() hides a wrong kind of
  // answer by returning nothing, whereas windowListValue() hands it over as it is.
  knob::set("desk.windows", "notArray", 1);
  EXPECT_TRUE(windowListValue(true)->isDict());

  knob::set(p + ".omit", std::string(kWindowOwnerNameKey) + "," + std::string(kWindowLayerKey), 1);
  knob::set(p + ".wrongKind", std::string(kWindowBoundsKey), 1);
  knob::set("desk.windows.duplicate", std::to_string(n), 1);
  // One call meets all three knobs: the window's entry loses two keys, has a string for its
  // bounds, and appears twice. With the menu bar that makes three entries.
  auto list = *windowList(true);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[1].find(kWindowOwnerNameKey));
  EXPECT_FALSE(list[1].find(kWindowLayerKey));
  EXPECT_TRUE(list[1].find(kWindowBoundsKey)->isString());
  // The second entry copies the damaged one, not a fresh one.
  EXPECT_EQ(list[1], list[2]);
  knob::set(p + ".notDict", "1", 1);
  EXPECT_TRUE((*windowList(true))[1].isString());
}

TEST(DeskWindows, SurfaceIsScaledAndCommitsAreCounted) {
  WindowNumber n = createWindow(getpid(), "me", 1, Rect{{100, 100}, {50, 20}}, 0, 1, true);
  auto s = surface(n);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->width, 100u);  // 2× display
  EXPECT_EQ(s->height, 40u);
  // 100 pixels of 4 bytes need 400; a row may be longer, so drawing code must step by bytesPerRow
  // and not by width.
  EXPECT_GE(s->bytesPerRow, 400u);
  EXPECT_EQ(window(n)->commitCount, 0u);
  RectPx dirty{1, 2, 3, 4};
  ASSERT_TRUE(commit(n, std::span(&dirty, 1)));
  EXPECT_EQ(window(n)->commitCount, 1u);
  EXPECT_GT(window(n)->commitTicks, 0u);
  EXPECT_FALSE(commit(9999));
  EXPECT_FALSE(surface(9999));
}

TEST(DeskWindows, BackBufferStartsWithThePublishedContent) {
  WindowNumber n = createWindow(getpid(), "me", 1, Rect{{0, 100}, {8, 8}}, 0, 1, true);
  auto s = surface(n);
  std::memset(s->pixels, 0x40, s->bytesPerRow * s->height);
  ASSERT_TRUE(commit(n));
  // Partial update: only one row changes, the rest must stay.
  s = surface(n);
  // Writes 16 pixels of 4 bytes, just the first row. The rest of the new back buffer must already
  // hold the 0x40 bytes published before, or a partial redraw would show stale or empty pixels.
  std::memset(s->pixels, 0x80, s->width * 4);
  ASSERT_TRUE(commit(n));
  auto lease = leaseScene(1);
  ASSERT_TRUE(lease);
  std::vector<uint8_t> px(3024 * 1964 * 4);
  compose(*lease, PixelTarget{px.data(), 3024 * 4, 3024, 1964}, {}, false);
  // The window's top at 100 points is pixel row 200, which was redrawn; row 205 is still inside
  // its 16 rows and was not.
  EXPECT_EQ(px[200 * 3024 * 4 + 0], 0x80);
  EXPECT_EQ(px[205 * 3024 * 4 + 0], 0x40);
}

// A thread fills each frame with a single colour taken from its number while this one composes.
// Two colours within one composed copy mean that a frame was read while it was being replaced.
TEST(DeskWindows, ReadersNeverSeeAHalfDrawnFrame) {
  WindowNumber n = createWindow(getpid(), "drawer", 1, Rect{{200, 200}, {64, 64}}, 5, 1, true);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> frames{0};
  std::thread drawer([&] {
    for (uint32_t k = 1; !stop; ++k) {
      // Asked for again on every frame, because a commit publishes the buffer that was just drawn.
      auto s = surface(n);
      for (uint32_t y = 0; y < s->height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(s->pixels + y * s->bytesPerRow);
        for (uint32_t x = 0; x < s->width; ++x) row[x] = 0xFF000000u | (k & 0xFFFFFF);
      }
      commit(n);
      frames = k;
    }
  });
  std::vector<uint8_t> px(3024 * 1964 * 4);
  int torn = 0;
  for (int i = 0; i < 200; ++i) {
    // A new lease each round lets the copy move on to newer frames; it stays held until compose()
    // has finished reading.
    auto lease = leaseScene(1);
    // The window's 64 points at 200 are 128 pixels at 400.
    RectPx area{400, 400, 128, 128};
    compose(*lease, PixelTarget{px.data(), 3024 * 4, 3024, 1964}, std::span(&area, 1), false);
    auto at = [&](int x, int y) { return *reinterpret_cast<uint32_t*>(&px[(size_t(y) * 3024 + x) * 4]); };
    // The first pixel stands for the whole frame, and every sampled pixel has to match it.
    uint32_t code = at(400, 400);
    for (int y = 400; y < 528; y += 7)
      for (int x = 400; x < 528; x += 5) torn += at(x, y) != code;
  }
  stop = true;
  drawer.join();
  EXPECT_EQ(torn, 0);
  // Without enough frames drawn meanwhile, finding no tearing would prove nothing.
  EXPECT_GT(frames.load(), 10u);
}

TEST(DeskWindows, ResizeReallocatesAndMoves) {
  WindowNumber n = createWindow(getpid(), "me", 1, Rect{{0, 100}, {10, 10}}, 0, 1, true);
  // Only the origin changes, so the surface stays 20 pixels wide; widening to 40 points below
  // needs a new one of 80.
  ASSERT_TRUE(setBounds(n, Rect{{30, 100}, {10, 10}}));
  EXPECT_EQ(surface(n)->width, 20u);
  ASSERT_TRUE(setBounds(n, Rect{{30, 100}, {40, 10}}));
  EXPECT_EQ(surface(n)->width, 80u);
  EXPECT_EQ(window(n)->boundsPt, (Rect{{30, 100}, {40, 10}}));
  EXPECT_FALSE(setBounds(n, Rect{{0, 0}, {-1, 10}}));
}

// A window added by the tool survives the exit of the tool's process, while one that a process
// creates for itself goes when that process dies.
TEST(DeskWindows, ToolWindowsStayAndChildWindowsGoWithTheirProcess) {
  auto r = test::platctl({"window", "add", "--display", "1", "--bounds", "10,50,30,30", "--owner", "Tool"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(windows(false).size(), 2u);
  test::ReadyPipe ready;
  pid_t kid = test::forkChild([&] {
    createWindow(getpid(), "Child", 1, Rect{{0, 0}, {10, 10}}, 0, 1, true);
    ready.signal();
    pause();
    return 0;
  });
  ASSERT_TRUE(ready.wait());
  EXPECT_EQ(windows(false).size(), 3u);
  kill(kid, SIGKILL);
  test::waitChild(kid);
  EXPECT_TRUE(test::eventually([] { return windows(false).size() == 2; }));
  // Cuts the trailing newline off the printed window number before passing it back as an argument.
  ASSERT_EQ(test::platctl({"window", "move", r.out.substr(0, r.out.size() - 1), "15,55"}).status, 0);
  EXPECT_EQ(windows(false)[1].boundsPt.origin, (Point{15, 55}));
}

}  // namespace
}  // namespace plat::desk

namespace plat::desk {
namespace {

// With the knob set, a display change shifts windows by 37 points right and 23 down. Windows of
// the process that makes the change stay where they are. The first window belongs to pid 4242, so
// it moves in all four cases: from (100, 100) to (137, 123), then (174, 146), and so on.
TEST(DeskWindows, ShuffleKnobMovesOtherProcessesWindowsWhenDisplaysChange) {
  ASSERT_FALSE(openDesktop());
  auto added = test::platctl({"window", "add", "--display", "1", "--bounds", "100,100,50,50", "--pid", "4242"});
  ASSERT_EQ(added.status, 0);
  WindowNumber other = static_cast<WindowNumber>(std::stoul(added.out));
  WindowNumber mine = createWindow(getpid(), "mine", 1, Rect{{200, 200}, {50, 50}}, 0, 1, true);
  ASSERT_NE(mine, 0u);
  auto at = [](WindowNumber n) { return window(n)->boundsPt.origin; };

  auto side = test::platctl({"display", "add", "--points", "800x600"});
  ASSERT_EQ(side.status, 0);
  DisplayId sideId = static_cast<DisplayId>(std::stoul(side.out));
  EXPECT_EQ(at(other), (Point{100, 100})) << "moved without the knob";

  knob::set("desk.windows.shuffle", "1");
  // Declared outside the cases so that the virtual display outlives the one that creates it and
  // can be released at the end.
  std::shared_ptr<VirtualDisplay> vd;
  struct Case {
    const char* what;
    std::function<void()> change;
    bool mineMoves;  // the change comes from another process
  };
  const Case cases[] = {
      {"another process adds a display", [] { ASSERT_EQ(test::platctl({"display", "add"}).status, 0); }, true},
      {"this process creates a virtual display",
       [&] {
         VirtualDisplayDescriptor desc;
         desc.name = "vd";
         vd = VirtualDisplay::create(desc);
         ASSERT_NE(vd, nullptr);
       },
       false},
      {"this process makes another display main",
       [&] {
         auto r = beginConfig();
         ASSERT_EQ(r.status, 0);
         // A display becomes main by moving to the origin. The built-in one goes to its left in
         // the same transaction, so both moves count as one change.
         ASSERT_EQ(configureOrigin(*r.cfg, sideId, 0, 0), 0);
         ASSERT_EQ(configureOrigin(*r.cfg, 1, -1512, 0), 0);
         ASSERT_EQ(completeConfig(*r.cfg, ConfigScope::session), 0);
         ASSERT_EQ(mainDisplay(), sideId);
       },
       false},
      {"another process removes a display",
       [&] { ASSERT_EQ(test::platctl({"display", "remove", std::to_string(sideId)}).status, 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Read anew for each case, since the shifts add up.
    Point otherBefore = at(other), mineBefore = at(mine);
    c.change();
    // Once per change, however many steps it takes (a removal that moves the main display too).
    EXPECT_EQ(at(other), (Point{otherBefore.x + 37, otherBefore.y + 23}));
    if (c.mineMoves)
      EXPECT_EQ(at(mine), (Point{mineBefore.x + 37, mineBefore.y + 23}));
    else
      EXPECT_EQ(at(mine), mineBefore);
  }

  // A released virtual display goes after its delay, whoever applies it.
  Point before = at(other);
  // Taken before the reset, which leaves no object to ask.
  DisplayId vdId = vd->displayID();
  vd.reset();
  ASSERT_TRUE(test::eventually([&] { return !isOnline(vdId); }));
  EXPECT_EQ(at(other), (Point{before.x + 37, before.y + 23}));
}

TEST(DeskWindows, PinnedBuffersOutliveTheirWindow) {
  WindowNumber a = createWindow(getpid(), "a", 1, Rect{{0, 100}, {64, 64}}, 0, 1, true);
  auto s = surface(a);
  std::memset(s->pixels, 0x55, s->bytesPerRow * s->height);
  commit(a);
  // The lease pins the buffer published above, so destroying the window may not free it yet.
  auto lease = leaseScene(1);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(destroyWindow(a));
  // New windows must not get the buffer the lease still reads.
  std::vector<uint8_t> px(3024 * 1964 * 4);
  // Windows of the same size are the likeliest to be given a freed buffer. If one got the pinned
  // buffer, its 0x11 bytes would show up in the copy below.
  for (int i = 0; i < 4; ++i) {
    WindowNumber b = createWindow(getpid(), "b", 1, Rect{{0, 100}, {64, 64}}, 0, 1, true);
    auto sb = surface(b);
    std::memset(sb->pixels, 0x11, sb->bytesPerRow * sb->height);
    commit(b);
  }
  // Composes the scene as it was leased: pixel row 210, column 10 lies inside the destroyed window
  // and must still be 0x55.
  compose(*lease, PixelTarget{px.data(), 3024 * 4, 3024, 1964}, {}, false);
  EXPECT_EQ(px[(210 * 3024 + 10) * 4], 0x55);
  // Dropping the last lease has to free the retired buffer. An offset of 0 marks an unused slot,
  // so the table must be all zeros afterwards.
  lease.reset();
  detail::Guard g;
  for (const auto& r : g->retired) EXPECT_EQ(r.offset, 0u);
}

}  // namespace
}  // namespace plat::desk

namespace plat::desk {
namespace {

// The same check as with a thread, but the drawer is another process, so nothing except the shared
// desktop keeps the two apart.
TEST(DeskWindows, AnotherProcessDrawsWhatThisOneComposesWithoutTearing) {
  test::ReadyPipe ready;
  pid_t kid = test::forkChild([&] {
    WindowNumber n = createWindow(getpid(), "Motion", 1, Rect{{300, 300}, {64, 64}}, 5, 1, true);
    if (n == 0) return 1;
    // Never ends by itself; the parent kills the child when it has seen enough.
    for (uint32_t k = 1;; ++k) {
      auto s = surface(n);
      for (uint32_t y = 0; y < s->height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(s->pixels + y * s->bytesPerRow);
        for (uint32_t x = 0; x < s->width; ++x) row[x] = 0xFF000000u | (k & 0xFFFFFF);
      }
      commit(n);
      // Signals after the third commit, so the parent finds a published frame in its first round.
      if (k == 3) ready.signal();
    }
  });
  ASSERT_TRUE(ready.wait());
  std::vector<uint8_t> px(3024 * 1964 * 4);
  auto at = [&](int x, int y) { return *reinterpret_cast<uint32_t*>(&px[(size_t(y) * 3024 + x) * 4]); };
  int torn = 0;
  std::set<uint32_t> codes;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Does at least 200 rounds, then goes on until 20 different frames were seen or three seconds
  // have passed, so a slow drawer still gets a fair chance to be caught.
  for (int i = 0; i < 200 || (codes.size() < 20 && std::chrono::steady_clock::now() < until); ++i) {
    auto lease = leaseScene(1);
    RectPx area{600, 600, 128, 128};
    compose(*lease, PixelTarget{px.data(), 3024 * 4, 3024, 1964}, std::span(&area, 1), false);
    uint32_t code = at(600, 600);
    codes.insert(code);
    for (int y = 600; y < 728; y += 3)
      for (int x = 600; x < 728; x += 3) torn += at(x, y) != code;
  }
  kill(kid, SIGKILL);
  test::waitChild(kid);
  EXPECT_EQ(torn, 0);
  EXPECT_GT(codes.size(), 5u);  // it really was drawing all along
  // The child died without destroying its window, so the sweep has to remove it, leaving the menu
  // bar.
  EXPECT_TRUE(test::eventually([] { return windows(false).size() == 1; }));
}

}  // namespace
}  // namespace plat::desk
