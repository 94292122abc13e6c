/*
 * Checks the text a watchdog writes when it expires and whether it ends the process. The tests
 * that arm one run inside gtest's EXPECT_EXIT, so the exit happens in a child process and shows up
 * as an exit code and stderr text, not as the end of the test run.
 */
#include "agent/watchdog.h"

#include <gtest/gtest.h>

#include <memory>

#include "agent/command_line.h"
#include "platform/runtime/task.h"
#include "tests/support/test_env.h"

namespace pelio {
namespace {

class WatchdogTest : public testing::Test {
 protected:
  // Expiry logs to the agent log: keep it in this test's own directory.
  void SetUp() override {
    setCommandLine({"watchdog_test", "--logs", pelio::test::makeTempDir("logs").string()});
  }
};

TEST_F(WatchdogTest, ExpiryLineTruncatesTheSeconds) {
  EXPECT_EQ(Watchdog::expiryLine(1.5, "agent signal shutdown"),
            "WATCHDOG: agent signal shutdown exceeded 1 s, exiting so the virtual display is torn down");
  // The limit is cut, not rounded, and has a floor of zero: 1.5 prints 1, 0.2 prints 0 and -3
  // prints 0 too.
  EXPECT_EQ(Watchdog::expiryLine(0.2, "x"), "WATCHDOG: x exceeded 0 s, exiting so the virtual display is torn down");
  EXPECT_EQ(Watchdog::expiryLine(-3, "x"), "WATCHDOG: x exceeded 0 s, exiting so the virtual display is torn down");
}

TEST_F(WatchdogTest, ExpiryLogsAndExitsWith70) {
  EXPECT_EXIT(
      {
        Watchdog w(0.3, "agent signal shutdown");
        plat::rt::Task::sleepFor(5);
      },
      testing::ExitedWithCode(70), "WATCHDOG: agent signal shutdown exceeded 0 s, exiting so the virtual display");
}

TEST_F(WatchdogTest, CancelledOrReleasedNeverFires) {
  // The 0.4 s sleep outlasts both 0.1 s limits, so the child reaches its own exit 0 only if
  // neither one fired.
  EXPECT_EXIT(
      {
        Watchdog cancelled(0.1, "cancelled");
        cancelled.cancel();
        cancelled.cancel();
        { auto released = std::make_unique<Watchdog>(0.1, "released"); }
        plat::rt::Task::sleepFor(0.4);
        fprintf(stderr, "still alive\n");
        _exit(0);
      },
      testing::ExitedWithCode(0), "still alive");
}

}  // namespace
}  // namespace pelio
