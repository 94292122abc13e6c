/*
 * Exercises the main queue, the main loop and its timers, with the test's initial thread acting as
 * main. Posted blocks wait until that thread drives the loop, so a test queues work, runs the loop
 * and then checks the outcome. State touched only by main-thread blocks is plain data, while flags
 * that are polled across threads are atomic.
 */
#include "platform/runtime/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/runtime/global_queue.h"
#include "platform/runtime/promise.h"
#include "platform/runtime/run_loop_timer.h"
#include "platform/runtime/serial_queue.h"
#include "tests/platform/runtime/test_time.h"

namespace plat::rt {
namespace {

using test::msSince;
using test::SteadyClock;

TEST(RtMainLoop, TheInitialThreadIsMain) {
  EXPECT_TRUE(isMainThread());
  EXPECT_TRUE(mainQueue().isCurrent());
  bool onPool = true;
  globalQueue().sync([] {});  // inline: still main
  // A plain bool is enough because join() orders the thread's write before the read below.
  std::thread([&] { onPool = isMainThread(); }).join();
  EXPECT_FALSE(onPool);
}

TEST(RtMainLoop, ServesMainQueueBlocksInOrderOnTheMainThread) {
  std::vector<int> order;  // main thread only
  bool allOnMain = true;
  std::thread poster([&] {
    for (int i = 0; i < 200; ++i) {
      mainQueue().async([&, i] {
        allOnMain = allOnMain && isMainThread();
        order.push_back(i);
      });
    }
  });
  poster.join();
  // The main thread has been waiting in join() and not in the loop, so none of the 200 blocks can
  // have run yet.
  EXPECT_EQ(mainQueue().pendingCount(), 200u);
  ASSERT_TRUE(MainLoop::runUntil([&] { return order.size() == 200; }, 2.0));
  EXPECT_TRUE(allOnMain);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(RtMainLoop, RunUntilTimesOutWithTheLastPredicateValue) {
  auto start = SteadyClock::now();
  EXPECT_FALSE(MainLoop::runUntil([] { return false; }, 0.05));
  EXPECT_GE(msSince(start), 50.0);
  EXPECT_LT(msSince(start), 1000.0);
  // Even with a timeout of zero the predicate is evaluated, so a condition that already holds
  // gives true.
  EXPECT_TRUE(MainLoop::runUntil([] { return true; }, 0.0));
}

TEST(RtMainLoop, StopEndsRun) {
  std::atomic<bool> isRunningInside{false};
  mainQueue().asyncAfter(0.02, [&] {
    isRunningInside = MainLoop::isRunning();
    MainLoop::stop();
  });
  auto start = SteadyClock::now();
  MainLoop::run();
  EXPECT_LT(msSince(start), 2000.0);
  EXPECT_TRUE(isRunningInside);
  EXPECT_FALSE(MainLoop::isRunning());
}

TEST(RtMainLoop, StopFromAnotherThread) {
  // Waits for the loop to report that it is running, so that stop() reaches a loop in progress.
  std::thread stopper([] {
    while (!MainLoop::isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    MainLoop::stop();
  });
  MainLoop::run();
  stopper.join();
}

TEST(RtMainLoop, SyncFromAnotherThreadRunsOnMainAndOnMainIsInlineThere) {
  std::atomic<bool> done{false};
  std::atomic<bool> ranOnMain{false};
  std::thread worker([&] {
    mainQueue().sync([&] { ranOnMain = isMainThread(); });
    done = true;
  });
  // Joining first would deadlock: the worker's sync() waits for a block that runs only when this
  // thread drives the loop.
  ASSERT_TRUE(MainLoop::runUntil([&] { return done.load(); }, 2.0));
  worker.join();
  EXPECT_TRUE(ranOnMain);

  bool inline_ = false;
  onMain([&] { inline_ = isMainThread(); });  // main thread: no loop needed
  EXPECT_TRUE(inline_);
}

// The main thread waits in q.sync() for a block that in turn waits for the main thread. Neither
// could go on, so an abort with a message is expected instead of a hang.
TEST(RtMainLoopDeathTest, SyncOntoMainFromWorkMainWaitsForAborts) {
  EXPECT_DEATH(
      {
        SerialQueue q("waited");
        q.sync([] { mainQueue().sync([] {}); });
      },
      "sync onto the main queue");
}

TEST(RtMainLoopDeathTest, AdoptedThreadBecomesMain) {
  // Must come before this process's loop first runs: a fresh child does it.
  EXPECT_EXIT(
      {
        bool ok = true;
        std::thread([&] {
          // Adoption comes before the queueing and run(), so this thread serves the main queue.
          // The queued stop() block ends the loop, and after join() the initial thread must no
          // longer count as main.
          adoptMainThread();
          ok = ok && isMainThread();
          mainQueue().async([] { MainLoop::stop(); });
          MainLoop::run();
        }).join();
        ok = ok && !isMainThread();
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(RtRunLoopTimer, RepeatsOnTheMainThreadUntilInvalidated) {
  int fires = 0;  // main thread only
  bool onMain = true;
  auto start = SteadyClock::now();
  RunLoopTimer timer(0.02, true, [&] {
    ++fires;
    onMain = onMain && isMainThread();
  });
  EXPECT_TRUE(timer.isValid());
  EXPECT_DOUBLE_EQ(timer.interval(), 0.02);
  ASSERT_TRUE(MainLoop::runUntil([&] { return fires == 3; }, 2.0));
  // Three fires at 0.02 s intervals cannot be done before 60 ms have passed.
  EXPECT_GE(msSince(start), 60.0);
  EXPECT_TRUE(onMain);
  timer.invalidate();
  EXPECT_FALSE(timer.isValid());
  // Time for about four more fires, so a timer that was still active would push the count past 3.
  MainLoop::runFor(0.08);
  EXPECT_EQ(fires, 3);
}

TEST(RtRunLoopTimer, OneShotFiresOnceAndDestructionStopsIt) {
  int fires = 0;
  {
    RunLoopTimer once(0.01, false, [&] { ++fires; });
    // Six times the interval, so a timer that wrongly repeated would fire more than once.
    MainLoop::runFor(0.06);
    EXPECT_FALSE(once.isValid());
  }
  EXPECT_EQ(fires, 1);
  {
    // Destroyed before the loop runs again, so its callback must not fire in the 0.05 s that
    // follow, and the count stays at 1.
    RunLoopTimer dropped(0.01, true, [&] { ++fires; });
  }
  MainLoop::runFor(0.05);
  EXPECT_EQ(fires, 1);
}

}  // namespace
}  // namespace plat::rt
