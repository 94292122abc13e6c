// The idle watchdog self-test: 30.5 s of idle samples keep a session alive,
// and a blocked pipeline queue is restored from the watchdog's own queue.

#include <string>

#include <gtest/gtest.h>

#include "tests/selftest/support/switch_support.h"

namespace pelio::test {
namespace {

TEST(IdleWatchdogSwitch, StaysAliveWhileIdleAndRestoresABlockedQueue) {
  SwitchRun run = runSwitch({"--selftest-idle-watchdog"}, 120);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "idle watchdog: 30.5 s of idle-status samples, no frames/input, session stays alive\n"
            "idle watchdog: blocked sample/heartbeat queue triggered independent restoration within 17 s\n");
  EXPECT_NE(run.log.find("WATCHDOG: no capture callback or pipeline heartbeat for 15.0 s; restoring desktop"),
            std::string::npos)
      << run.log;
  // The idle phase and then the watchdog's limit: it cannot fire sooner than
  // 15 s after the last mark. That mark is the last idle sample, which comes
  // one 50 ms pause (longer when the pause wakes late) before the idle phase
  // ends, so the run may be a little short of 45.5 s: measured 45.55 s with
  // the start-up included. Half a second covers that and still catches a
  // watchdog that fires a second early.
  EXPECT_GE(run.seconds, 30.5 + 15 - 0.5);
}

}  // namespace
}  // namespace pelio::test
