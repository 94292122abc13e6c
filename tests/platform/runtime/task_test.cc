/*
 * Runs detached tasks and checks identity, cancellation, joining and growth under blocking.
 * Cancellation is a request: it wakes a task's sleep and sets a flag, and the task body must
 * return by itself before join succeeds. Task bodies pass results out through promises, which the
 * test reads after joining. Outside a task there is no current task and nothing to cancel.
 */
#include "platform/runtime/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/runtime/promise.h"
#include "tests/platform/runtime/test_time.h"

namespace plat::rt {
namespace {

using test::secondsSince;
using test::SteadyClock;

TEST(RtTask, RunsDetachedAndKnowsItself) {
  Promise<bool> isCurrent;
  TaskHandle h = Task::detach([isCurrent] {
    auto me = Task::current();
    isCurrent.fulfill(me.has_value() && !Task::isCancelled());
  });
  EXPECT_EQ(isCurrent.wait(2.0), std::optional<bool>(true));
  EXPECT_TRUE(h.join(2.0));
  EXPECT_TRUE(h.isFinished());
  EXPECT_FALSE(Task::current().has_value());
  EXPECT_FALSE(Task::isCancelled());
}

TEST(RtTask, CancelCutsTheSleepShortSilently) {
  Promise<double> slept;
  Promise<bool> fullSleep;
  Latch started;
  TaskHandle h = Task::detach([slept, fullSleep, started] {
    auto start = SteadyClock::now();
    started.countDown();
    // sleepFor returns false when it was cut short, which is the only sign the task gets here.
    fullSleep.fulfill(Task::sleepFor(10.0));
    slept.fulfill(secondsSince(start));
  });
  ASSERT_TRUE(started.wait(5.0));
  // The task took its start time before opening the latch, so this pause is part of its measured
  // sleep and gives the 0.2 s lower bound.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(h.isFinished());
  EXPECT_FALSE(h.join(0.01));
  h.cancel();
  EXPECT_TRUE(h.isCancelled());
  ASSERT_TRUE(h.join(2.0));
  // A finished task has fulfilled both promises, so no waiting is needed.
  auto s = slept.wait(0.0);
  ASSERT_TRUE(s.has_value());
  EXPECT_GE(*s, 0.2);
  EXPECT_LT(*s, 1.5);
  EXPECT_EQ(fullSleep.wait(0.0), std::optional<bool>(false));
}

TEST(RtTask, CooperativeCancellationIsSeenByTheTask) {
  std::atomic<int> loops{0};
  TaskHandle h = Task::detach([&loops] {
    while (!Task::isCancelled()) {
      loops.fetch_add(1);
      Task::sleepFor(0.005);
    }
  });
  // Wait up to about 2 s for three rounds, so that the cancel reaches a task already looping.
  for (int i = 0; i < 2000 && loops.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  h.cancel();
  ASSERT_TRUE(h.join(2.0));
  EXPECT_GE(loops.load(), 3);
}

TEST(RtTask, SleepOutsideATaskSleepsTheWholeTime) {
  auto start = SteadyClock::now();
  EXPECT_TRUE(Task::sleepFor(0.03));
  EXPECT_GE(secondsSince(start), 0.03);
  // A negative time returns at once and counts as a full sleep.
  EXPECT_TRUE(Task::sleepFor(-1.0));
  // An empty handle has nothing to wait for, so it joins even with a zero timeout.
  EXPECT_TRUE(TaskHandle().join(0.0));
}

TEST(RtTask, BlockedTasksNeverStarveTheOthers) {
  constexpr int kBlocked = 100;
  Latch release;
  Latch allBlocked(kBlocked);
  std::vector<TaskHandle> handles;
  for (int i = 0; i < kBlocked; ++i) {
    handles.push_back(Task::detach([release, allBlocked] {
      allBlocked.countDown();
      release.wait(10.0);
    }));
  }
  ASSERT_TRUE(allBlocked.wait(5.0));
  // With 100 tasks blocked, this one can run only if it gets a further thread; a pool capped at
  // 100 would fail the join.
  TaskHandle releaser = Task::detach([release] { release.countDown(); });
  ASSERT_TRUE(releaser.join(5.0));
  for (auto& h : handles) EXPECT_TRUE(h.join(5.0));
}

}  // namespace
}  // namespace plat::rt
