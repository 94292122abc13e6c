/*
 * Exercises serial queues, delayed blocks and the global pool through what their blocks can
 * observe: order, overlap, thread names and which queue counts as current. Blocks report back
 * through latches, promises or atomics, and the test thread waits on these with a deadline, so a
 * stuck queue fails a test rather than hanging it. Latches are captured by copy and still open for
 * the waiter, because copies share one state. The death tests cover the calls that would otherwise
 * deadlock or run on the wrong queue.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/global_queue.h"
#include "platform/runtime/main_loop.h"
#include "platform/runtime/promise.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/thread_name.h"
#include "tests/platform/runtime/test_time.h"

namespace plat::rt {
namespace {

using test::msSince;
using test::SteadyClock;

TEST(RtSerialQueue, RunsBlocksInSubmissionOrderOneAtATime) {
  SerialQueue q("order");
  std::mutex m;
  std::vector<int> seen;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  Latch done;
  // Several producers; each producer's blocks must stay in its own order and
  // no two blocks may overlap.
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 500; ++i) {
        // The value packs producer and index: producer 2's block 37 is 2037, which splits back
        // into 2037 / 1000 = 2 and 2037 % 1000 = 37. Indexes stay below 500, so producers cannot
        // collide.
        q.async([&, v = p * 1000 + i] {
          // A non-zero previous count means another block is between its add and its sub, which a
          // serial queue must never allow.
          if (inside.fetch_add(1) != 0) overlapped = true;
          {
            std::lock_guard lock(m);
            seen.push_back(v);
          }
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  // Posted after the producers are joined, so it is the last block in the queue. Once it opens the
  // latch, seen is complete and can be read without the mutex.
  q.async([done] { done.countDown(); });
  ASSERT_TRUE(done.wait(5.0));
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen.size(), 2000u);
  // Starting at -1 lets index 0 pass the strict comparison, which also catches duplicates.
  int last[4] = {-1, -1, -1, -1};
  for (int v : seen) {
    int p = v / 1000;
    EXPECT_LT(last[p], v % 1000);
    last[p] = v % 1000;
  }
}

TEST(RtSerialQueue, AWedgedQueueBlocksOnlyItself) {
  SerialQueue wedged("selftest.wedged");
  SerialQueue other("other");
  Latch release;
  Latch parked;
  wedged.async([parked, release] {
    parked.countDown();
    release.wait(5.0);
  });
  // The first block must have started before the count is read. pendingCount leaves out the
  // running block, so the two posted behind it give exactly 2.
  ASSERT_TRUE(parked.wait(2.0));
  std::atomic<bool> ranBehind{false};
  wedged.async([&] { ranBehind = true; });
  wedged.async([] {});
  EXPECT_EQ(wedged.pendingCount(), 2u);

  Latch otherRan;
  other.async([otherRan] { otherRan.countDown(); });
  EXPECT_TRUE(otherRan.wait(2.0));
  EXPECT_FALSE(ranBehind);

  release.countDown();
  Latch drained;
  // FIFO order makes this latch prove that both earlier blocks have run. The count can be 0 even
  // if this block is still returning, since a running block is not pending.
  wedged.async([drained] { drained.countDown(); });
  ASSERT_TRUE(drained.wait(2.0));
  EXPECT_TRUE(ranBehind);
  EXPECT_EQ(wedged.pendingCount(), 0u);
}

TEST(RtSerialQueue, SyncRunsAfterQueuedBlocksAndReturnsAfterFn) {
  SerialQueue q("sync");
  std::vector<int> order;  // touched on q only, read after sync returns
  for (int i = 0; i < 10; ++i) q.async([&order, i] { order.push_back(i); });
  bool current = false;
  q.sync([&] {
    order.push_back(99);
    current = q.isCurrent();
  });
  ASSERT_EQ(order.size(), 11u);
  EXPECT_EQ(order.back(), 99);
  EXPECT_TRUE(current);
  EXPECT_FALSE(q.isCurrent());
}

TEST(RtSerialQueue, NestedSyncKeepsTheCallerCurrent) {
  SerialQueue a("a");
  SerialQueue b("b");
  bool aCurrent = false, bCurrent = false;
  // While b runs the inner block, a's block is still waiting inside b.sync, so a is held by this
  // call chain and both queues count as current.
  a.sync([&] { b.sync([&] { aCurrent = a.isCurrent(), bCurrent = b.isCurrent(); }); });
  EXPECT_TRUE(aCurrent);
  EXPECT_TRUE(bCurrent);
}

TEST(RtSerialQueueDeathTest, SyncOntoItsOwnQueueAbortsWithTheLabel) {
  // The queue is created inside the statement because gtest runs that in a child process; the last
  // argument is a pattern matched against the child's stderr.
  EXPECT_DEATH(
      {
        SerialQueue q("stream.frames");
        q.sync([&] { q.sync([] {}); });
      },
      "sync onto queue \"stream.frames\"");
}

// Here a waits for b while b's block asks for a, a cycle that would hang. Looking only at the
// innermost queue would miss it; the whole chain of sync callers counts.
TEST(RtSerialQueueDeathTest, SyncBackThroughAnotherQueueAborts) {
  EXPECT_DEATH(
      {
        SerialQueue a("link.write");
        SerialQueue b("link.read");
        a.sync([&] { b.sync([&] { a.sync([] {}); }); });
      },
      "sync onto queue \"link.write\"");
}

TEST(RtSerialQueue, DroppingTheLastHandleStillRunsPendingBlocks) {
  std::atomic<int> ran{0};
  Latch gate;
  Latch finished;
  {
    SerialQueue q("dropped");
    // The gate holds the queue until q has gone out of scope, so the 100 counting blocks and the
    // final one are still pending when the handle is dropped.
    q.async([gate] { gate.wait(5.0); });
    for (int i = 0; i < 100; ++i) q.async([&ran] { ran.fetch_add(1); });
    q.async([finished] { finished.countDown(); });
  }
  gate.countDown();
  ASSERT_TRUE(finished.wait(5.0));
  EXPECT_EQ(ran.load(), 100);
}

TEST(RtSerialQueue, KeepsTheFullLabelAndGivesTheKernelFifteenCharacters) {
  SerialQueue q("pelio-camera-feed", Qos::userInteractive);
  EXPECT_EQ(q.label(), "pelio-camera-feed");
  EXPECT_EQ(q.qos(), Qos::userInteractive);
  std::string ours, kernel, queueLabel;
  q.sync([&] {
    ours = currentThreadName();
    queueLabel = currentQueueLabel();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    kernel = buf;
  });
  EXPECT_EQ(ours, "pelio-camera-feed");
  EXPECT_EQ(queueLabel, "pelio-camera-feed");
  // Linux limits a thread name to 16 bytes with its terminator, so this 17-character label loses
  // its last two characters in the kernel only.
  EXPECT_EQ(kernel, "pelio-camera-fe");
  EXPECT_EQ(kernelThreadName("short"), "short");
}

TEST(RtSerialQueue, AsyncAfterWaitsAtLeastTheDelay) {
  SerialQueue q("later");
  struct Case {
    std::chrono::nanoseconds delay;
  };
  // 1.5 ms is there because rounding down to whole milliseconds would fire too early.
  const Case cases[] = {{std::chrono::microseconds(1500)}, {std::chrono::milliseconds(20)}, {std::chrono::milliseconds(60)}};
  for (const Case& c : cases) {
    Promise<double> ranAfterMs;
    auto start = SteadyClock::now();
    q.asyncAfter(c.delay, [ranAfterMs, start] { ranAfterMs.fulfill(msSince(start)); });
    auto ms = ranAfterMs.wait(2.0);
    ASSERT_TRUE(ms.has_value());
    double want = std::chrono::duration<double, std::milli>(c.delay).count();
    EXPECT_GE(*ms, want);
    EXPECT_LT(*ms, want + 250.0);  // generous: only gross lateness is a fault here
  }
  // The seconds form, and a block posted after the delay still obeys FIFO.
  Latch done;
  std::atomic<bool> ranOnQueue{false};
  q.asyncAfter(0.01, [&, done] {
    ranOnQueue = q.isCurrent();
    done.countDown();
  });
  EXPECT_TRUE(done.wait(2.0));
  EXPECT_TRUE(ranOnQueue);
}

TEST(RtGlobalQueue, GrowsWhenEveryThreadBlocks) {
  // 80 blocks park; only the 81st can release them. A fixed pool would hang.
  constexpr int kParked = 80;
  Latch release;
  Latch allParked(kParked);
  std::atomic<int> finished{0};
  for (int i = 0; i < kParked; ++i) {
    // The latches are copied, but finished is shared by reference, so the test must stay alive
    // until the blocks have added to it.
    globalQueue(Qos::userInitiated).async([=, &finished] {
      allParked.countDown();
      release.wait(10.0);
      finished.fetch_add(1);
    });
  }
  ASSERT_TRUE(allParked.wait(5.0));
  globalQueue().async([release] { release.countDown(); });
  ASSERT_TRUE(release.wait(5.0));
  // An open latch does not mean the parked blocks have counted themselves yet, so poll for up to 5
  // s (500 × 10 ms).
  for (int i = 0; i < 500 && finished.load() < kParked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(finished.load(), kParked);
  // The 80 parked blocks and the one releasing them needed a thread each at the same moment.
  EXPECT_GE(globalPoolStats().peak, static_cast<size_t>(kParked + 1));
}

TEST(RtGlobalQueue, SyncRunsInlineAndCountsAsCurrent) {
  Queue g = globalQueue(Qos::userInitiated);
  EXPECT_EQ(g.label(), "global.user-initiated");
  EXPECT_EQ(globalQueue(Qos::userInitiated), g);
  std::thread::id ranOn;
  bool current = false;
  // The block runs on the calling thread, yet the queue is current only for the length of the
  // call.
  g.sync([&] {
    ranOn = std::this_thread::get_id();
    current = g.isCurrent();
  });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(current);
  EXPECT_FALSE(g.isCurrent());
}

TEST(RtQueueDeathTest, AssertCurrentNamesTheQueue) {
  EXPECT_DEATH(SerialQueue("log").assertCurrent(), "must run on queue \"log\"");
}

}  // namespace
}  // namespace plat::rt
