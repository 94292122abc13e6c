// The idle watchdog on real time with limits of a fraction of a second: the
// timer runs on the monotonic clock and takes no clock of the test's. Each
// wait below is an upper bound for something that must happen (generous, as
// the machine is shared) or a span of several check periods in which
// something must not.

#include "session/session_watchdog.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "agent/time_base.h"
#include "platform/runtime/promise.h"
#include "platform/runtime/serial_queue.h"
#include "tests/support/agent_log.h"
#include "tests/support/test_time.h"

namespace pelio {
namespace {

using test::eventually;
using test::secondsSince;
using test::SteadyClock;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

// A child's standard error: the expected text and no sanitizer report (a
// child ends with _exit, where a sanitizer would not change its status).
testing::Matcher<const std::string&> childSays(const std::string& text) {
  return AllOf(HasSubstr(text), Not(HasSubstr("Sanitizer")), Not(HasSubstr("runtime error")));
}

// What the restore callback saw.
struct Restores {
  std::atomic<int> count{0};
  std::mutex lock;
  std::string queueLabel;                 // guarded by lock
  SteadyClock::time_point firstAt{};      // guarded by lock

  std::function<void()> callback() {
    return [this] {
      if (count.fetch_add(1, std::memory_order_acq_rel) == 0) {
        std::lock_guard g(lock);
        queueLabel = plat::rt::currentQueueLabel();
        firstAt = SteadyClock::now();
      }
    };
  }
};

class SessionWatchdogTest : public testing::Test {
 protected:
  void SetUp() override { test::useOwnAgentDirectories("session_watchdog_test"); }
};

TEST_F(SessionWatchdogTest, StaleClockFiresOnceOnItsOwnQueueAfterTheLimit) {
  // Another queue stays blocked throughout, as a stuck pipeline queue would.
  plat::rt::SerialQueue pipeline("pipeline.stuck");
  plat::rt::Latch release;
  pipeline.async([release] { release.wait(30); });

  auto progress = std::make_shared<SessionProgress>();
  Restores restores;
  auto made = SteadyClock::now();
  auto watchdog = SessionWatchdog::make(progress, 0.3, restores.callback());
  ASSERT_TRUE(eventually([&] { return watchdog->expired().isSet(); }, 10));
  ASSERT_TRUE(eventually([&] { return restores.count.load() == 1; }, 5));
  {
    std::lock_guard g(restores.lock);
    EXPECT_GE(std::chrono::duration<double>(restores.firstAt - made).count(), 0.3);
    EXPECT_EQ(restores.queueLabel, "session.safety");
  }
  EXPECT_TRUE(test::waitForLog("WATCHDOG: no capture callback or pipeline heartbeat for 0.3 s; restoring desktop", 5));

  // Six more check periods: the timer keeps running, nothing fires again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(restores.count.load(), 1);
  EXPECT_EQ(test::logCount("WATCHDOG: no capture callback"), 1);
  release.countDown();
  watchdog.reset();  // disarms the emergency before it ends this process
}

TEST_F(SessionWatchdogTest, DefaultLimitIsLoggedWithItsPoint) {
  // The default limit's first check is 15 s away: the log form is what the
  // session's log readers match, so it is checked through a limit of the
  // same shape that fires quickly.
  EXPECT_EQ(SessionWatchdog::idleSeconds, 15.0);
  auto watchdog = SessionWatchdog::make(std::make_shared<SessionProgress>(), 1.0);
  EXPECT_TRUE(test::waitForLog("WATCHDOG: no capture callback or pipeline heartbeat for 1.0 s; restoring desktop", 10));
  watchdog.reset();
}

TEST_F(SessionWatchdogTest, LiveOrFutureMarksNeverFire) {
  // A mark every 20 ms against a 1 s limit: only a stall of the marking
  // thread 50 times its period could make the clock look idle.
  auto marked = std::make_shared<SessionProgress>();
  Restores markedRestores;
  auto markedWatchdog = SessionWatchdog::make(marked, 1.0, markedRestores.callback());
  // A mark later than any `now` the checks read: not idle at all, although
  // an unsigned difference taken the wrong way round would be enormous.
  auto future = std::make_shared<SessionProgress>();
  future->mark(now() + secondsToTicks(3600));
  Restores futureRestores;
  auto futureWatchdog = SessionWatchdog::make(future, 0.3, futureRestores.callback());

  auto start = SteadyClock::now();
  while (secondsSince(start) < 2.5) {
    marked->mark();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(markedWatchdog->expired().isSet());
  EXPECT_FALSE(futureWatchdog->expired().isSet());
  EXPECT_EQ(markedRestores.count.load() + futureRestores.count.load(), 0);
}

TEST_F(SessionWatchdogTest, MarksThatStopFireAfterTheLimit) {
  auto progress = std::make_shared<SessionProgress>();
  Restores restores;
  auto watchdog = SessionWatchdog::make(progress, 0.5, restores.callback());
  auto start = SteadyClock::now();
  while (secondsSince(start) < 1.0) {
    progress->mark();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto lastMark = SteadyClock::now();
  progress->mark();
  ASSERT_TRUE(eventually([&] { return restores.count.load() == 1; }, 10));
  std::lock_guard g(restores.lock);
  EXPECT_GE(std::chrono::duration<double>(restores.firstAt - lastMark).count(), 0.5);
  watchdog.reset();
}

TEST_F(SessionWatchdogTest, CancelOrReleaseBeforeTheFirstCheckNeverFires) {
  auto progress = std::make_shared<SessionProgress>();
  Restores cancelledRestores, releasedRestores;
  auto cancelled = SessionWatchdog::make(progress, 0.2, cancelledRestores.callback());
  cancelled->cancel();
  auto released = SessionWatchdog::make(progress, 0.2, releasedRestores.callback());
  std::weak_ptr<SessionWatchdog> weak = released;
  released.reset();
  EXPECT_TRUE(weak.expired());  // the scheduled timer does not keep it

  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_FALSE(cancelled->expired().isSet());
  EXPECT_EQ(cancelledRestores.count.load() + releasedRestores.count.load(), 0);
  EXPECT_EQ(test::logCount("WATCHDOG"), 0);
}

TEST_F(SessionWatchdogTest, SlowRestoreStillRunsOnce) {
  // The session's restore may hold the queue for 0.6 s; the checks that fall
  // due meanwhile must not restore again.
  std::atomic<int> count{0};
  auto watchdog = SessionWatchdog::make(std::make_shared<SessionProgress>(), 0.1, [&] {
    count.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  });
  ASSERT_TRUE(eventually([&] { return count.load() == 1; }, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(count.load(), 1);
  watchdog.reset();
}

// The emergency deadline ends the process, so each case runs in a child.
TEST_F(SessionWatchdogTest, ReleaseWithinTwoSecondsDisarmsTheEmergency) {
  // Released by its owner's thread, or from inside the restore callback, so
  // that the last reference goes on the watchdog's own queue mid-check.
  for (bool fromRestore : {false, true}) {
    SCOPED_TRACE(fromRestore ? "released inside restore" : "released by the owner");
    EXPECT_EXIT(
        {
          std::shared_ptr<SessionWatchdog> watchdog;
          std::atomic<bool> released{false};
          std::mutex lock;
          std::function<void()> restore;
          if (fromRestore) restore = [&] {
            std::lock_guard g(lock);
            watchdog.reset();
            released.store(true);
          };
          {
            std::lock_guard g(lock);
            watchdog = SessionWatchdog::make(std::make_shared<SessionProgress>(), 0.1, restore);
          }
          if (!fromRestore) {
            while (true) {
              {
                std::lock_guard g(lock);
                if (watchdog->expired().isSet()) break;
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::lock_guard g(lock);
            watchdog.reset();
            released.store(true);
          }
          while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          std::this_thread::sleep_for(std::chrono::milliseconds(2500));
          fprintf(stderr, "still alive\n");
          _exit(0);
        },
        testing::ExitedWithCode(0), childSays("still alive"));
  }
}

TEST_F(SessionWatchdogTest, KeptPastTwoSecondsEndsWith70EvenWhenCancelled) {
  EXPECT_EXIT(
      {
        auto watchdog = SessionWatchdog::make(std::make_shared<SessionProgress>(), 0.1);
        while (!watchdog->expired().isSet()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        watchdog->cancel();  // stops the checks, not the emergency
        std::this_thread::sleep_for(std::chrono::seconds(20));
        fprintf(stderr, "still alive\n");
        _exit(0);
      },
      testing::ExitedWithCode(kWatchdogExitStatus),
      childSays("WATCHDOG: session watchdog restoration/teardown exceeded 2 s, exiting so the virtual display is torn down"));
}

}  // namespace
}  // namespace pelio
