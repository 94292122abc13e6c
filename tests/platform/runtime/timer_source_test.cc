#include "platform/runtime/timer_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/global_queue.h"
#include "platform/runtime/main_loop.h"
#include "platform/runtime/promise.h"
#include "platform/runtime/serial_queue.h"
#include "tests/platform/runtime/test_time.h"

namespace plat::rt {
namespace {

using namespace std::chrono_literals;
using test::msSince;
using test::SteadyClock;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(RtTimerSource, OneShotFiresOnceAfterItsStartAndOnlyAfterResume) {
  SerialQueue q("oneshot");
  std::atomic<int> fires{0};
  Promise<double> firedAtMs;
  auto start = SteadyClock::now();
  TimerSource t(q, 15ms, 0ns, 2ms, [&, firedAtMs] {
    fires.fetch_add(1);
    firedAtMs.fulfill(msSince(start));
  });
  EXPECT_EQ(t.leeway(), 2ms);
  sleepMs(30);
  EXPECT_EQ(fires.load(), 0);  // not resumed yet: a start in the past fires at once
  t.resume();
  auto at = firedAtMs.wait(2.0);
  ASSERT_TRUE(at.has_value());
  EXPECT_GE(*at, 15.0);
  sleepMs(40);
  EXPECT_EQ(fires.load(), 1);
  EXPECT_EQ(t.fireCount(), 1u);
}

TEST(RtTimerSource, NoInvocationStartsOnceCancelReturns) {
  // Many fast timers, cancelled from another thread at random points; the
  // invocation count taken right after cancel must never move again.
  constexpr int kTimers = 40;
  std::vector<TimerSource> timers;
  std::atomic<int> running{0};
  for (int i = 0; i < kTimers; ++i) {
    Queue q = (i % 2 == 0) ? globalQueue() : Queue(SerialQueue("race" + std::to_string(i)));
    timers.emplace_back(q, 0ns, 1ms, 0ns, [&running] {
      running.fetch_add(1);
      std::this_thread::sleep_for(200us);
      running.fetch_sub(1);
    });
    timers.back().resume();
  }
  // Let every timer fire first, however loaded the machine is.
  for (int tries = 0; tries < 2000; ++tries) {
    bool all = true;
    for (auto& t : timers) all = all && t.fireCount() > 0;
    if (all) break;
    sleepMs(1);
  }
  std::vector<uint64_t> atCancel(kTimers);
  for (int i = 0; i < kTimers; ++i) {
    timers[i].cancel();
    atCancel[i] = timers[i].fireCount();
    if (i % 7 == 0) sleepMs(1);
  }
  sleepMs(30);
  for (int i = 0; i < kTimers; ++i) {
    EXPECT_TRUE(timers[i].isCancelled());
    EXPECT_EQ(timers[i].fireCount(), atCancel[i]) << "timer " << i;
    EXPECT_GT(atCancel[i], 0u);
  }
  for (int i = 0; i < 100 && running.load() != 0; ++i) sleepMs(1);
}

TEST(RtTimerSource, CancelFromInsideTheHandler) {
  SerialQueue q("self-cancel");
  TimerSource t;
  std::atomic<int> fires{0};
  t = TimerSource(q, 0ns, 2ms, 0ns, [&] {
    if (fires.fetch_add(1) + 1 == 3) t.cancel();
  });
  t.resume();
  for (int i = 0; i < 2000 && fires.load() < 3; ++i) sleepMs(1);
  sleepMs(30);  // room for invocations that must not come
  EXPECT_EQ(fires.load(), 3);
  EXPECT_EQ(t.fireCount(), 3u);
}

TEST(RtTimerSource, DroppingTheLastHandleCancels) {
  std::atomic<int> fires{0};
  {
    TimerSource t(globalQueue(), 100ms, 10ms, 0ns, [&] { fires.fetch_add(1); });
    t.resume();
    TimerSource copy = t;  // copies share one timer
  }
  sleepMs(150);
  EXPECT_EQ(fires.load(), 0);

  // Dropped from inside its own handler.
  SerialQueue q("drop-inside");
  std::optional<TimerSource> held;  // touched on q only
  q.sync([&] {
    held.emplace(q, 0ns, 2ms, 0ns, [&] {
      fires.fetch_add(1);
      held.reset();  // on q: the only place held is touched after this
    });
    held->resume();
  });
  for (int i = 0; i < 2000 && fires.load() == 0; ++i) sleepMs(1);
  sleepMs(30);  // room for invocations that must not come
  q.sync([&] { EXPECT_FALSE(held.has_value()); });
  EXPECT_EQ(fires.load(), 1);
}

TEST(RtTimerSource, RepeatsStayOnTheGridAndCoalesceMissedTicks) {
  SerialQueue q("grid");
  std::mutex m;
  std::vector<double> at;  // ms since start, guarded by m
  auto start = SteadyClock::now() + 20ms;
  TimerSource t(q, start, 20ms, 0ns, [&] {
    size_t n;
    {
      std::lock_guard lock(m);
      at.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
      n = at.size();
    }
    if (n == 1) sleepMs(110);  // misses the ticks at 20, 40 ... 100 ms
  });
  t.resume();
  std::this_thread::sleep_until(start + 250ms);
  t.cancel();
  const double cancelledAt = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  std::lock_guard lock(m);
  std::string times;
  for (double v : at) times += std::to_string(v) + " ";
  SCOPED_TRACE("invocations at " + times + "cancelled at " + std::to_string(cancelledAt));
  ASSERT_GE(at.size(), 3u);
  EXPECT_GE(at[1], 110.0);  // queued during the long run, started after it
  // One late invocation stands for all the missed ticks (0, ~110, 120, 140
  // ...): afterwards there is at most one run per grid tick up to the cancel.
  // Replaying the five missed ticks would exceed that.
  const auto ticksAfterLateRun = static_cast<size_t>(cancelledAt / 20.0) - static_cast<size_t>(at[1] / 20.0);
  EXPECT_LE(at.size() - 2, ticksAfterLateRun + 1);
  // After it the ticks are back on the grid (20·k plus scheduling latency),
  // not at 110 + 20·k. Latency only adds, so on a loaded machine the
  // earliest of them still shows the grid.
  double minPhase = 20.0;
  for (size_t i = 2; i < at.size(); ++i) {
    minPhase = std::min(minPhase, at[i] - 20.0 * static_cast<int>(at[i] / 20.0));
  }
  EXPECT_LT(minPhase, 6.0);
}

TEST(RtTimerSource, HandlerIsPostedOntoItsQueue) {
  SerialQueue q("timer-target");
  Promise<bool> onQueue;
  TimerSource t(q, 1ms, 0ns, 0ns, [&q, onQueue] { onQueue.fulfill(q.isCurrent()); });
  t.resume();
  EXPECT_EQ(onQueue.wait(2.0), std::optional<bool>(true));

  // A timer aimed at main is served by the main loop.
  bool mainFired = false;
  TimerSource m(mainQueue(), 1ms, 0ns, 0ns, [&] { mainFired = isMainThread(); });
  m.resume();
  EXPECT_TRUE(MainLoop::runUntil([&] { return mainFired; }, 2.0));
}

TEST(RtTimerSource, SetHandlerReplacesTheHandler) {
  SerialQueue q("swap");
  std::atomic<int> a{0}, b{0};
  TimerSource t(q, 0ns, 2ms, 0ns, [&] { a.fetch_add(1); });
  t.resume();
  sleepMs(10);
  q.sync([&] { t.setHandler([&] { b.fetch_add(1); }); });
  int aAfterSwap = a.load();
  for (int i = 0; i < 2000 && b.load() == 0; ++i) sleepMs(1);
  t.cancel();
  EXPECT_EQ(a.load(), aAfterSwap);
  EXPECT_GT(b.load(), 0);
}

TEST(RtTimerSource, EmptyHandleDoesNothing) {
  TimerSource t;
  EXPECT_FALSE(t);
  t.resume();
  t.cancel();
  EXPECT_TRUE(t.isCancelled());
  EXPECT_EQ(t.fireCount(), 0u);
}

}  // namespace
}  // namespace plat::rt
