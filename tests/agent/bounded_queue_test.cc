/*
 * Checks that boundedQueue() runs a body on a serial queue and returns its value, or returns empty
 * once a deadline passes. Giving up does not cancel the body, which still runs when the queue gets
 * to it.
 */
#include "agent/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/runtime/promise.h"
#include "platform/runtime/serial_queue.h"

namespace pelio {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(BoundedQueue, GivesTheValueOfAnIdleQueue) {
  plat::rt::SerialQueue q("bounded.idle");
  auto v = boundedQueue<int>(q, [] { return 42; });
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 42);
}

TEST(BoundedQueue, GivesUpOnABusyQueueAndTheBodyRunsLater) {
  plat::rt::SerialQueue q("bounded.busy");
  plat::rt::Latch release;
  // The 5 s limit keeps a failed case from blocking the queue for ever.
  q.async([release] { release.wait(5.0); });
  // Shared ownership, because the body runs after boundedQueue() has returned.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto began = Clock::now();
  auto v = boundedQueue<int>(q, [ran] {
    ran->store(true);
    return 1;
  });
  double waited = secondsSince(began);
  EXPECT_FALSE(v);
  EXPECT_GE(waited, 0.19);
  EXPECT_LT(waited, 0.5);
  EXPECT_FALSE(ran->load());
  release.countDown();
  plat::rt::Latch drained;
  // The queue is serial, so this block runs after the abandoned body.
  q.async([drained] { drained.countDown(); });
  ASSERT_TRUE(drained.wait(2.0));
  EXPECT_TRUE(ran->load());
}

TEST(BoundedQueue, CalledOnItsOwnQueueWaitsTheFullDeadlineForNothing) {
  plat::rt::SerialQueue q("bounded.self");
  plat::rt::Promise<std::pair<bool, double>> outcome;
  q.async([q, outcome] {
    auto began = Clock::now();
    // The body is queued behind the very block that waits for it, so it cannot start before the
    // deadline.
    auto v = boundedQueue<int>(q, 0.3, [] { return 7; });
    outcome.fulfill({v.has_value(), secondsSince(began)});
  });
  auto got = outcome.wait(3.0);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->first);
  EXPECT_GE(got->second, 0.29);
}

}  // namespace
}  // namespace pelio
