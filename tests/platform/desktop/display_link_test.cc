/*
 * Checks when a display link calls back, with which times, and that it can be stopped, destroyed
 * or restarted from inside its own callback. Links either tick on their own thread or, in manual
 * mode, only when step() is called. Callbacks record into Calls or atomics while the test thread
 * polls with eventually(). Sleeps of 30 ms, more than three periods at 120 Hz, show that nothing
 * arrives after a stop.
 */
#include "platform/desktop/display_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/core/knob.h"
#include "tests/platform/desktop/desk_test_util.h"

namespace plat::desk {
namespace {

// Collects (now, out) pairs from the link's thread while the test thread reads them; each access
// takes the lock. copy() lets a test loop over the pairs without holding it.
struct Calls {
  std::mutex m;
  std::vector<std::pair<uint64_t, uint64_t>> list;
  void add(uint64_t now, uint64_t out) {
    std::lock_guard lk(m);
    list.emplace_back(now, out);
  }
  size_t size() {
    std::lock_guard lk(m);
    return list.size();
  }
  std::vector<std::pair<uint64_t, uint64_t>> copy() {
    std::lock_guard lk(m);
    return list;
  }
};

TEST(DeskDisplayLink, TicksOnTheDisplaysGrid) {
  auto r = DisplayLink::create(1);
  ASSERT_EQ(r.status, 0);
  auto grid = *refreshGrid(1);
  Calls calls;
  ASSERT_EQ(r.link->start([&](uint64_t now, uint64_t out) { calls.add(now, out); }), 0);
  // A running link refuses a second start and keeps its first callback.
  EXPECT_EQ(r.link->start([](uint64_t, uint64_t) {}), kErrInvalidOperation);
  ASSERT_TRUE(test::eventually([&] { return calls.size() >= 12; }));
  r.link->stop();
  size_t n = calls.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls.size(), n);  // nothing after stop returned
  for (auto [now, out] : calls.copy()) {
    // Each tick lies a whole number of periods after the grid's epoch, and its output time is
    // exactly one period later.
    EXPECT_EQ((now - grid.epochTicks) % grid.periodTicks, 0u);
    EXPECT_EQ(out, now + grid.periodTicks);
  }
  auto period = r.link->nominalPeriod();
  EXPECT_NEAR(period.seconds(), 1.0 / 120, 1e-9);
  // The measured period depends on scheduling, so it gets wide bounds, while the nominal one must
  // match 1/120 s closely.
  EXPECT_GT(r.link->actualPeriod(), 0.5 / 120);
  EXPECT_LT(r.link->actualPeriod(), 0.05);
}

TEST(DeskDisplayLink, StopFromTheCallbackAndDestructionJoin) {
  auto r = DisplayLink::create(1);
  std::atomic<int> calls{0};
  DisplayLink* link = r.link.get();
  ASSERT_EQ(link->start([&](uint64_t, uint64_t) {
    // Here stop() runs on the link's own thread, which cannot join itself, so the test polls
    // isRunning() from outside before counting.
    if (++calls == 3) link->stop();
  }), 0);
  ASSERT_TRUE(test::eventually([&] { return !link->isRunning(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls, 3);
  r.link.reset();
}

TEST(DeskDisplayLink, DestroyedOrRestartedFromItsOwnCallback) {
  // On its own thread: the callback drops the last reference to its link.
  auto r = DisplayLink::create(1);
  ASSERT_EQ(r.status, 0);
  std::unique_ptr<DisplayLink> owned = std::move(r.link);
  std::atomic<int> calls{0};
  std::atomic<bool> destroyed{false};
  ASSERT_EQ(owned->start([&](uint64_t, uint64_t) {
    if (++calls == 2) {
      // The link is destroyed while its callback is still running, and the callback writes
      // destroyed afterwards. Its captures therefore have to outlive the link.
      owned.reset();
      destroyed = true;
    }
  }), 0);
  ASSERT_TRUE(test::eventually([&] { return destroyed.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls, 2);

  // Through step() in manual mode.
  ASSERT_FALSE(openDesktop());
  knob::set("desk.link.manual", "1", 1);
  std::unique_ptr<DisplayLink> manual = std::move(DisplayLink::create(1).link);
  // step() needs a plain pointer because the callback empties manual while step() is still
  // running. After that call raw dangles and must not be used.
  DisplayLink* raw = manual.get();
  int stepped = 0;
  ASSERT_EQ(manual->start([&](uint64_t, uint64_t) {
    ++stepped;
    manual.reset();
  }), 0);
  raw->step();
  EXPECT_EQ(stepped, 1);
  EXPECT_EQ(manual, nullptr);

  // Stopped and started again from its callback: it ticks on with the new one.
  auto again = DisplayLink::create(1);
  DisplayLink* link = again.link.get();
  std::atomic<int> first{0}, second{0};
  std::function<void(uint64_t, uint64_t)> next = [&](uint64_t, uint64_t) { ++second; };
  ASSERT_EQ(link->start([&](uint64_t, uint64_t) {
    ++first;
    // Replaces the callback from within itself. first stays at 1 below because later ticks go to
    // next.
    link->stop();
    link->start(next);
  }), 0);
  ASSERT_TRUE(test::eventually([&] { return second >= 4; }));
  // Destroyed before second is read, so the count must already be final and stay the same through
  // the sleep.
  again.link.reset();
  EXPECT_EQ(first, 1);
  int seen = second;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(second, seen);
}

TEST(DeskDisplayLink, Knobs) {
  // One-shot counts survive only in the shared store: open it before setting.
  ASSERT_FALSE(openDesktop());
  knob::set("desk.link.create", "-6661", 1);
  // The knob's status is returned once. The next call shows the ordinary refusal of an unknown
  // display, and the one after it succeeds.
  EXPECT_EQ(DisplayLink::create(1).status, -6661);
  EXPECT_EQ(DisplayLink::create(77).status, kErrIllegalArgument);
  auto r = DisplayLink::create(1);
  knob::set("desk.link.timescaleZero", "1", 1);
  EXPECT_EQ(r.link->nominalPeriod().timescale, 0);
  // Has no count and would go on overriding the measured period, so it is cleared after the check.
  knob::set("desk.link.actualPeriod", "0.02");
  EXPECT_EQ(r.link->actualPeriod(), 0.02);
  knob::clear("desk.link.actualPeriod");

  knob::set("desk.link.manual", "1", 1);
  Calls calls;
  ASSERT_EQ(r.link->start([&](uint64_t now, uint64_t out) { calls.add(now, out); }), 0);
  // Several refreshes pass in 40 ms, yet in manual mode none is delivered; the two step() calls
  // then give exactly one callback each.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(calls.size(), 0u);
  r.link->step();
  r.link->step();
  EXPECT_EQ(calls.size(), 2u);
  r.link->stop();

  // The manual knob was good for one start, so this second start ticks by itself. Skipping each
  // second refresh leaves at least two periods between calls, and the lag of 1000 µs, or 1'000'000
  // ns, is added to the output time.
  knob::set("desk.link.missEvery", "2");
  knob::set("desk.link.lagUs", "1000");
  Calls missing;
  auto grid = *refreshGrid(1);
  ASSERT_EQ(r.link->start([&](uint64_t now, uint64_t out) { missing.add(now, out); }), 0);
  ASSERT_TRUE(test::eventually([&] { return missing.size() >= 6; }));
  r.link->stop();
  auto list = missing.copy();
  // Every second refresh is skipped: delivered ones are never neighbours.
  for (size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i].first - list[i - 1].first, 2 * grid.periodTicks);
  EXPECT_EQ(list[0].second, list[0].first + grid.periodTicks + clock::nsToTicks(1'000'000));
}

}  // namespace
}  // namespace plat::desk
