#include "stream/capture_start_attempt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/task.h"
#include "stream/capture_start_failure.h"

namespace pelio {
namespace {

using Clock = std::chrono::steady_clock;

// The text wait() failed with, or "" when it returned.
std::string waitText(CaptureStartAttempt& attempt, double seconds, const std::function<bool()>& cancelled,
                     const std::function<bool()>& ready = {}, const std::string& operation = "capture start",
                     bool allowReady = false) {
  try {
    attempt.wait(seconds, cancelled, ready, operation, allowReady);
    return "";
  } catch (...) {
    return describe(std::current_exception());
  }
}

const auto never = [] { return false; };
const auto always = [] { return true; };

TEST(CaptureStartAttemptTest, StartThatSucceedsAtOnceReturnsAtTheFirstLook) {
  CaptureStartAttempt attempt;
  attempt.complete(nullptr);
  int looks = 0;
  EXPECT_EQ(waitText(attempt, 5, never, [&] { ++looks; return true; }), "");
  EXPECT_EQ(looks, 1);  // no second look, so no sleep
  EXPECT_FALSE(attempt.isAbandoned());
}

TEST(CaptureStartAttemptTest, StartThatNeverCompletesTimesOutAndStopsALateStream) {
  auto attempt = std::make_shared<CaptureStartAttempt>();
  auto start = Clock::now();
  EXPECT_EQ(waitText(*attempt, 0.1, never), kAttemptNoStart);
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 0.1);
  EXPECT_TRUE(attempt->isAbandoned());

  std::vector<std::string> stages;
  int stops = 0;
  attempt->started(std::nullopt, [&](const std::string& s) { stages.push_back(s); }, [&] { ++stops; });
  EXPECT_EQ(stages, std::vector<std::string>{std::string(kStageLateStart)});
  EXPECT_EQ(stops, 1);

  bool ran = false;
  try {
    attempt->whileLive([&] { ran = true; });
    ADD_FAILURE() << "whileLive ran on an abandoned attempt";
  } catch (const CaptureStartFailure& e) {
    EXPECT_EQ(e.description(), kAttemptAbandoned);
  }
  EXPECT_FALSE(ran);
}

TEST(CaptureStartAttemptTest, OutcomesOfTheWait) {
  struct Case {
    const char* what;
    std::function<void(CaptureStartAttempt&)> before;
    double seconds;
    std::function<bool()> cancelled, ready;
    std::string operation;
    bool allowReady;
    std::string text;  // "" = returned
    bool abandoned;
  };
  const std::string boom = "Error Domain=CaptureStream Code=-3801 \"declined\"";
  Case cases[] = {
      {"started, never ready", [](auto& a) { a.complete(nullptr); }, 0.1, never, never, "capture start", false,
       std::string(kAttemptNoFrame), true},
      {"ready before completion allowed", [](auto&) {}, 1, never, always, "capture start", true, "", false},
      {"ready before completion not allowed", [](auto&) {}, 0.1, never, always, "capture start", false,
       std::string(kAttemptNoStart), true},
      {"recorded failure thrown as is, even when ready",
       [](auto& a) { a.complete(std::make_exception_ptr(CaptureStartFailure("display not found"))); }, 1, never,
       always, "capture start", true, "display not found", false},
      {"platform failure from the stream",
       [](auto& a) { a.started(plat::Error{"CaptureStream", -3801, "declined"}, {}, {}); }, 1, never, always,
       "capture start", false, boom, false},
      {"cancelled at the first look", [](auto& a) { a.complete(nullptr); }, 5, always, always, "capture start",
       false, std::string(kAttemptCancelled), true},
      {"another operation", [](auto&) {}, 0.05, never, {}, "capture stop", false, "capture stop timed out", true},
      {"seconds 0 still looks once", [](auto& a) { a.complete(nullptr); }, 0, never, {}, "capture start", false, "",
       false},
      {"negative seconds times out after one look", [](auto&) {}, -1, never, {}, "capture start", false,
       std::string(kAttemptNoStart), true},
      {"complete after abandon records nothing",
       [](auto& a) {
         a.abandon();
         a.complete(nullptr);
       },
       0, never, {}, "capture start", false, std::string(kAttemptNoStart), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureStartAttempt attempt;
    c.before(attempt);
    EXPECT_EQ(waitText(attempt, c.seconds, c.cancelled, c.ready, c.operation, c.allowReady), c.text);
    EXPECT_EQ(attempt.isAbandoned(), c.abandoned);
  }
}

TEST(CaptureStartAttemptTest, StreamFailureKeepsItsTypeAndStageText) {
  CaptureStartAttempt attempt;
  std::vector<std::string> stages;
  attempt.started(plat::Error{"D", 7, "no"}, [&](const std::string& s) { stages.push_back(s); }, [] {
    ADD_FAILURE() << "a live attempt stops nothing";
  });
  EXPECT_EQ(stages, std::vector<std::string>{"stream start failed: Error Domain=D Code=7 \"no\""});
  try {
    attempt.wait(1, never);
    ADD_FAILURE() << "no failure";
  } catch (const PlatformFailure& e) {
    EXPECT_EQ(e.error().code, 7);
  }
}

TEST(CaptureStartAttemptTest, CompletionFromAnotherThreadEndsTheWait) {
  auto attempt = std::make_shared<CaptureStartAttempt>();
  std::atomic<bool> staged{false};
  std::thread framework([attempt, &staged] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    attempt->started(std::nullopt, [&](const std::string& s) { staged = s == kStageStarted; }, {});
  });
  std::atomic<int> readyLooks{0};
  // Ready from the third look on, as a first frame would be.
  EXPECT_EQ(waitText(*attempt, 5, never, [&] { return ++readyLooks >= 3; }), "");
  framework.join();
  EXPECT_TRUE(staged);
  EXPECT_FALSE(attempt->isAbandoned());
}

TEST(CaptureStartAttemptTest, WhileLiveRunsTheBodyAndPassesItsErrorOn) {
  CaptureStartAttempt attempt;
  int runs = 0;
  attempt.whileLive([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_THROW(attempt.whileLive([] { throw std::runtime_error("step failed"); }), std::runtime_error);
  attempt.whileLive([&] { ++runs; });  // the lock was released after the throw
  EXPECT_EQ(runs, 2);
}

TEST(CaptureStartAttemptTest, NoBodyRunsOnceAbandonHasReturned) {
  CaptureStartAttempt attempt;
  std::atomic<int> bodies{0};
  std::atomic<bool> refused{false};
  std::thread starter([&] {
    try {
      for (;;) attempt.whileLive([&] { ++bodies; });
    } catch (const CaptureStartFailure&) {
      refused = true;
    }
  });
  while (bodies < 100) std::this_thread::yield();
  attempt.abandon();
  const int atAbandon = bodies;
  starter.join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(bodies, atAbandon);
}

// The task's sleep returns at once once its task is cancelled: the wait must
// still look only every 20 ms, not spin until its deadline.
TEST(CaptureStartAttemptTest, WaitInACancelledTaskKeepsItsPace) {
  std::atomic<int> looks{0};
  std::atomic<bool> timedOut{false};
  plat::rt::TaskHandle task = plat::rt::Task::detach([&] {
    while (!plat::rt::Task::isCancelled()) plat::rt::Task::sleepFor(0.01);
    CaptureStartAttempt attempt;
    timedOut = waitText(attempt, 0.2, [&] { ++looks; return false; }) == kAttemptNoStart;
  });
  task.cancel();
  ASSERT_TRUE(task.join(10));
  EXPECT_TRUE(timedOut);
  EXPECT_GE(looks, 2);
  EXPECT_LE(looks, 12);  // 0.2 s / 20 ms, plus the first look
}

TEST(CaptureStartFailureTest, DescribeGivesThePrintedForm) {
  EXPECT_EQ(describe(std::make_exception_ptr(CaptureStartFailure("capture queues unresponsive"))),
            "capture queues unresponsive");
  EXPECT_EQ(describe(std::make_exception_ptr(PlatformFailure(plat::Error{"D", -1, "t"}))),
            "Error Domain=D Code=-1 \"t\"");
  EXPECT_EQ(describe(std::make_exception_ptr(42)), "unknown error");
  EXPECT_EQ(describe(nullptr), "");
}

}  // namespace
}  // namespace pelio
