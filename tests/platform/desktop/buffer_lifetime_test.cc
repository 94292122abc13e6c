// The lifetime of the shared memory behind window surfaces and the cursor
// image when several processes use it at once: a drawing buffer outlives a
// resize by another process, a commit against busy readers waits a little
// and then says it failed, and a cursor image on its way survives the death
// of any process, its setter included, without leaking or being handed out
// twice.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/knob.h"
#include "platform/desktop/cursor.h"
#include "platform/desktop/desktop_store.h"
#include "platform/desktop/window.h"
#include "tests/platform/desktop/desk_test_util.h"

namespace plat::desk {
namespace {

using detail::Guard;
using detail::Store;

// The arena's bitmap against what the tables say is in use. A leak shows as
// marked > referenced, a buffer handed out while still used elsewhere as
// marked < referenced (or as overlapping owners, see ownersAt).
struct ArenaCount {
  uint64_t marked = 0;
  uint64_t referenced = 0;
};

ArenaCount arenaCount() {
  Guard g;
  auto& f = g.file();
  ArenaCount c;
  for (auto byte : f.granules) c.marked += static_cast<uint64_t>(std::popcount(byte));
  for (const auto& w : f.windows)
    if (w.number != 0)
      for (auto off : w.bufOffset)
        if (off != 0) c.referenced += w.bufGranules;
  if (f.cursor.imageOffset != 0) c.referenced += f.cursor.imageGranules;
  for (const auto& r : f.retired)
    if (r.offset != 0) c.referenced += r.granules;
  return c;
}

// How many live window buffers and cursor images cover the arena byte at `offset`.
int ownersAt(uint64_t offset) {
  Guard g;
  auto& f = g.file();
  auto covers = [offset](uint64_t start, uint64_t granules) {
    return start != 0 && offset >= start && offset < start + granules * detail::kGranule;
  };
  int n = 0;
  for (const auto& w : f.windows)
    if (w.number != 0)
      for (auto off : w.bufOffset) n += covers(off, w.bufGranules) ? 1 : 0;
  n += covers(f.cursor.imageOffset, f.cursor.imageGranules) ? 1 : 0;
  return n;
}

bool granuleMarked(uint64_t offset) {
  Guard g;
  uint64_t k = (offset - detail::kArenaOffset) / detail::kGranule;
  return (g->granules[k / 8] >> (k % 8)) & 1;
}

// True when every byte of every buffer of window n is zero.
bool buffersAllZero(WindowNumber n) {
  Store& store = Store::get();
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  {
    Guard g(store);
    auto* w = detail::findWindow(g.file(), n);
    if (w == nullptr) return false;
    for (auto off : w->bufOffset) ranges.emplace_back(off, w->bpr * w->surfH);
  }
  for (auto [off, bytes] : ranges)
    for (uint64_t i = 0; i < bytes; ++i)
      if (store.base()[off + i] != 0) return false;
  return true;
}

void sweep() {
  Guard g;
  g.sweepNow();
}

uint64_t offsetOf(const Surface& s) { return static_cast<uint64_t>(s.pixels - Store::get().base()); }

// Resizes window n from another process, as a window server does.
void resizeElsewhere(WindowNumber n, const Rect& r) {
  pid_t kid = test::forkChild([&] { return setBounds(n, r) ? 0 : 1; });
  ASSERT_EQ(test::waitChild(kid), 0);
}

const Rect kSmall{{0, 100}, {10, 10}};   // 20 x 20 px at 2x: one granule a buffer
const Rect kWide{{0, 100}, {40, 10}};    // 80 x 20 px
const Rect kBeside{{0, 300}, {10, 10}};  // a neighbour the arena may give the freed granules

struct LetGo {
  const char* name;
  // What the drawer does after its late writes; the drawing buffer must be
  // back in the arena afterwards.
  std::function<void(WindowNumber)> act;
};

class DrawerLetsGo : public testing::TestWithParam<LetGo> {};

TEST_P(DrawerLetsGo, DrawingBufferOutlivesAResizeElsewhere) {
  WindowNumber n = createWindow(getpid(), "drawer", 1, kSmall, 0, 1, true);
  ASSERT_NE(n, 0u);
  auto s = surface(n);
  ASSERT_TRUE(s);
  uint64_t drawing = offsetOf(*s);

  resizeElsewhere(n, kWide);
  // The resize must not hand the drawing buffer to anyone: a new window of
  // the old size is where first fit would put it.
  WindowNumber beside = createWindow(getpid(), "beside", 1, kBeside, 0, 1, true);
  ASSERT_NE(beside, 0u);
  EXPECT_TRUE(granuleMarked(drawing));
  EXPECT_EQ(ownersAt(drawing), 0);

  // The drawer does not know yet: its late writes must land nowhere visible.
  std::memset(s->pixels, 0xab, s->bytesPerRow * s->height);
  EXPECT_TRUE(buffersAllZero(beside));

  GetParam().act(n);
  auto c = arenaCount();
  EXPECT_EQ(c.marked, c.referenced);
  EXPECT_EQ(ownersAt(drawing), 0);
}

INSTANTIATE_TEST_SUITE_P(
    DeskBuffers, DrawerLetsGo,
    testing::Values(
        LetGo{"Commit",
              [](WindowNumber n) {
                // It drew the old size into a buffer nobody shows: the commit says so...
                EXPECT_FALSE(commit(n));
                EXPECT_EQ(window(n)->failedCommits, 1u);
                // ...and the next drawing buffer has the new size and publishes.
                auto again = surface(n);
                ASSERT_TRUE(again);
                EXPECT_EQ(again->width, 80u);
                EXPECT_TRUE(commit(n));
              }},
        LetGo{"NextSurface", [](WindowNumber n) { EXPECT_EQ(surface(n)->width, 80u); }},
        LetGo{"Destroy", [](WindowNumber n) { EXPECT_TRUE(destroyWindow(n)); }}),
    [](const testing::TestParamInfo<LetGo>& info) { return std::string(info.param.name); });

TEST(DeskBuffers, DrawingBufferOfADeadDrawerGoesBack) {
  WindowNumber n = createWindow(getpid(), "shown", 1, kSmall, 0, 1, true);
  ASSERT_NE(n, 0u);
  test::ReadyPipe ready;
  pid_t kid = test::forkChild([&] {
    auto s = surface(n);
    if (!s) return 1;
    knob::set("test.drawing", std::to_string(offsetOf(*s)));
    ready.signal();
    pause();
    return 0;
  });
  ASSERT_TRUE(ready.wait());
  auto text = knob::peek("test.drawing");
  ASSERT_TRUE(text);
  uint64_t drawing = std::stoull(*text);
  ASSERT_TRUE(setBounds(n, kWide));
  WindowNumber beside = createWindow(getpid(), "beside", 1, kBeside, 0, 1, true);
  ASSERT_NE(beside, 0u);
  EXPECT_TRUE(granuleMarked(drawing));  // kept for the drawer
  EXPECT_EQ(ownersAt(drawing), 0);
  kill(kid, SIGKILL);
  test::waitChild(kid);
  sweep();
  EXPECT_FALSE(granuleMarked(drawing));
  auto c = arenaCount();
  EXPECT_EQ(c.marked, c.referenced);
  Guard g;
  for (const auto& r : g->retired) EXPECT_EQ(r.offset, 0u);
}

// Pins (delta 1) or unpins (-1) the two buffers commit could draw into
// next, as two captures copying at once do.
void pinSpares(WindowNumber n, int delta) {
  int slot = Store::get().processSlot();
  ASSERT_GE(slot, 0);
  Guard g;
  auto* w = detail::findWindow(g.file(), n);
  ASSERT_NE(w, nullptr);
  for (int b = 0; b < 3; ++b)
    if (b != w->back) w->pins[b][slot] = static_cast<uint8_t>(w->pins[b][slot] + delta);
}

TEST(DeskBuffers, CommitAgainstTwoReadersFailsVisiblyAfterABoundedWait) {
  WindowNumber n = createWindow(getpid(), "busy", 1, kSmall, 0, 1, true);
  ASSERT_NE(n, 0u);
  ASSERT_TRUE(surface(n));
  uint64_t before = window(n)->commitCount;
  pinSpares(n, 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(commit(n));
  // Only "it did not hang": the bound itself is a few milliseconds, and the
  // machine is too noisy to time it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(window(n)->commitCount, before);
  EXPECT_EQ(window(n)->failedCommits, 1u);
  // Seen in the list as well, which any process reads.
  auto all = windows(false);
  auto it = std::find_if(all.begin(), all.end(), [n](const WindowInfo& i) { return i.number == n; });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(it->failedCommits, 1u);
  pinSpares(n, -1);
  EXPECT_TRUE(commit(n));
  EXPECT_EQ(window(n)->commitCount, before + 1);
  EXPECT_EQ(window(n)->failedCommits, 1u);
}

TEST(DeskBuffers, CommitWaitsForAReaderToFinishItsCopy) {
  WindowNumber n = createWindow(getpid(), "busy", 1, kSmall, 0, 1, true);
  ASSERT_NE(n, 0u);
  ASSERT_TRUE(surface(n));
  pinSpares(n, 1);
  // A wide bound and a reader that lets go after 50 ms: the wait must not
  // give up early, and the margin covers a noisy machine.
  knob::set("desk.commit.waitMs", "10000");
  std::thread reader([n] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pinSpares(n, -1);
  });
  EXPECT_TRUE(commit(n));
  reader.join();
  knob::clear("desk.commit.waitMs");
  EXPECT_EQ(window(n)->failedCommits, 0u);
}

// 64 x 64 px RGBA: 16 KiB, one granule.
std::vector<uint8_t> cursorPixels(uint8_t v) { return std::vector<uint8_t>(64 * 64 * 4, v); }

TEST(DeskBuffers, CursorSetterDyingBeforePublishingLeaksNothing) {
  auto start = arenaCount();
  int32_t seed = cursorSeed();
  knob::set("desk.cursor.publish", "die");
  pid_t kid = test::forkChild([] {
    auto px = cursorPixels(0x11);
    setCursor(px.data(), 64, 64, Size{32, 32}, Point{0, 0});
    return 0;
  });
  EXPECT_EQ(test::waitChild(kid), -1);  // killed between the two steps
  knob::clear("desk.cursor.publish");
  sweep();
  auto c = arenaCount();
  EXPECT_EQ(c.marked, c.referenced);
  EXPECT_EQ(c.marked, start.marked);
  EXPECT_EQ(cursorSeed(), seed);
  // The arena stays whole through a later repair as well.
  kid = test::forkChild([] {
    detail::lockAndAbandon();
    return 0;
  });
  ASSERT_EQ(test::waitChild(kid), 0);
  c = arenaCount();
  EXPECT_EQ(c.marked, c.referenced);
  EXPECT_EQ(c.marked, start.marked);
}

TEST(DeskBuffers, CursorImageOnItsWaySurvivesARepair) {
  auto start = arenaCount();
  knob::set("desk.cursor.publish", "hang");
  pid_t setter = test::forkChild([] {
    auto px = cursorPixels(0x22);
    return setCursor(px.data(), 64, 64, Size{32, 32}, Point{0, 0}) ? 0 : 1;
  });
  // The setter has its buffer and waits before publishing it.
  ASSERT_TRUE(test::eventually([&] { return arenaCount().marked > start.marked; }));
  pid_t dier = test::forkChild([] {
    detail::lockAndAbandon();
    return 0;
  });
  ASSERT_EQ(test::waitChild(dier), 0);
  // After the repair first fit would give the image's granules to a new window.
  WindowNumber n = createWindow(getpid(), "after", 1, kBeside, 0, 1, true);
  ASSERT_NE(n, 0u);
  knob::clear("desk.cursor.publish");
  ASSERT_EQ(test::waitChild(setter), 0);

  uint64_t image = 0;
  {
    Guard g;
    image = g->cursor.imageOffset;
  }
  ASSERT_NE(image, 0u);
  EXPECT_EQ(ownersAt(image), 1);  // the cursor alone
  EXPECT_TRUE(buffersAllZero(n));
  auto cur = currentCursor();
  ASSERT_TRUE(cur && cur->storedImage());
  EXPECT_EQ(cur->storedImage()->bytes, cursorPixels(0x22));
  auto c = arenaCount();
  EXPECT_EQ(c.marked, c.referenced);
}

}  // namespace
}  // namespace plat::desk
