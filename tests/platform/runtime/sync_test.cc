/*
 * Covers the blocking primitives: semaphore, group, channel, promise and latch. Each is used from
 * the test thread and from a queue, pool or plain thread, with the handle captured by copy where
 * the other side may outlive the waiter. Short timeouts check that a wait gives up without
 * spoiling the state, and long ones only bound a failure. An empty result from a timed wait is a
 * timeout, except for a channel, where it may also mean the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/channel.h"
#include "platform/runtime/global_queue.h"
#include "platform/runtime/group.h"
#include "platform/runtime/promise.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/serial_queue.h"
#include "tests/platform/runtime/test_time.h"

namespace plat::rt {
namespace {

using test::msSince;
using test::SteadyClock;

TEST(RtSemaphore, TimedWaitExpiresThenCountsSignals) {
  Semaphore s(0);
  auto start = SteadyClock::now();
  EXPECT_FALSE(s.wait(0.05));
  EXPECT_GE(msSince(start), 50.0);
  EXPECT_LT(msSince(start), 1000.0);
  // The expired wait must give back its claim. A count left at -1 would swallow the next signal.
  EXPECT_EQ(s.value(), 0);

  start = SteadyClock::now();
  globalQueue().asyncAfter(0.02, [s] { s.signal(); });
  EXPECT_TRUE(s.wait(2.0));
  EXPECT_GE(msSince(start), 15.0);

  Semaphore two(2);
  // A zero timeout takes a unit if one is there and never blocks: 2 goes to 1, then 0, and the
  // third wait fails.
  EXPECT_TRUE(two.wait(0.0));
  EXPECT_TRUE(two.wait(0.0));
  EXPECT_FALSE(two.wait(0.0));
  two.signal();
  two.wait();
  EXPECT_EQ(two.value(), 0);
}

TEST(RtSemaphore, ALateSignalAfterATimedOutWaiterIsHarmless) {
  SerialQueue busy("busy");
  {
    Semaphore s;
    busy.async([s] {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      s.signal();  // the waiter has gone; the copy keeps the count alive
    });
    EXPECT_FALSE(s.wait(0.01));
  }
  busy.sync([] {});
}

TEST(RtGroup, WaitNotifyAndTimeouts) {
  Group g;
  EXPECT_TRUE(g.wait(0.0));
  std::atomic<int> done{0};
  Latch release;
  for (int i = 0; i < 5; ++i) {
    g.async(globalQueue(), [&done, release] {
      release.wait(5.0);
      done.fetch_add(1);
    });
  }
  Promise<int> notified;
  SerialQueue q("notify");
  g.notify(q, [&done, notified] { notified.fulfill(done.load()); });
  // All five blocks are still parked on release, so the group cannot be empty and the notification
  // cannot have been posted.
  EXPECT_FALSE(g.wait(0.03));
  EXPECT_FALSE(notified.isFulfilled());
  release.countDown();
  EXPECT_TRUE(g.wait(2.0));
  // The value is read when the notification runs, so 5 shows that it came after every block had
  // finished.
  EXPECT_EQ(notified.wait(2.0), std::optional<int>(5));

  // Notify on an empty group posts at once.
  Promise<bool> now;
  g.notify(q, [now] { now.fulfill(true); });
  EXPECT_TRUE(now.wait(2.0).has_value());
}

TEST(RtGroupDeathTest, LeaveWithoutEnterAborts) {
  // A new group has nothing entered, so the first leave is already one too many.
  EXPECT_DEATH(Group().leave(), "leave without a matching enter");
}

TEST(RtChannel, DeliversInOrderAndEndsOnceDrained) {
  Channel<std::string> ch;
  std::vector<std::string> got;
  std::thread consumer([&] {
    while (auto item = ch.next()) got.push_back(*item);
  });
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(ch.yield(std::to_string(i)));
  // finish lets the consumer's loop end once the items are drained; without it the join would wait
  // forever. got is read only after that join.
  ch.finish();
  consumer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_FALSE(ch.yield("late"));  // dropped after finish
  EXPECT_TRUE(ch.isEnded());
  EXPECT_EQ(ch.next(), std::nullopt);
}

TEST(RtChannel, TimedNextTellsTimeoutFromEnd) {
  Channel<int> ch;
  EXPECT_EQ(ch.next(0.02), std::nullopt);
  // isEnded tells the two empty results apart: false here after a timeout, true below once 7 has
  // been taken.
  EXPECT_FALSE(ch.isEnded());
  ch.yield(7);
  ch.finish();
  EXPECT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch.next(0.02), std::optional<int>(7));  // items before finish still arrive
  EXPECT_EQ(ch.next(0.02), std::nullopt);
  EXPECT_TRUE(ch.isEnded());
}

TEST(RtPromise, FirstValueWinsAndWaitsHaveDeadlines) {
  Promise<int> p;
  auto start = SteadyClock::now();
  EXPECT_EQ(p.wait(0.03), std::nullopt);
  EXPECT_GE(msSince(start), 30.0);
  SerialQueue q("deliver");
  q.async([p] { p.fulfill(1); });
  EXPECT_EQ(p.wait(2.0), std::optional<int>(1));
  // The second value is refused and the first one stays for later waits.
  EXPECT_FALSE(p.fulfill(2));
  EXPECT_EQ(p.wait(), 1);

  Latch l(2);
  l.countDown();
  EXPECT_FALSE(l.wait(0.01));
  l.countDown();
  EXPECT_TRUE(l.wait(0.0));
  EXPECT_TRUE(l.isOpen());
}

}  // namespace
}  // namespace plat::rt
