#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/selftest/support/switch_support.h"

namespace pelio::test {
namespace {

TEST(SessionWatchdogSwitch, PassesItsSevenChecks) {
  SwitchRun run = runSwitch({"--selftest-session-watchdog"}, 30);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "session watchdog selftest: 7 checks passed (deadline, progress, blocked queue, independent restore, "
            "late queue completion, bounded link finish)\n");
  // The fast watchdog of check 5 fired on its own queue and said so.
  EXPECT_NE(run.log.find("WATCHDOG: no capture callback or pipeline heartbeat for 0.05 s; restoring desktop"),
            std::string::npos)
      << run.log;
  // Check 7 ran on a socket: finish waited out its 0.3 s for the blocked
  // queue (on the socketless link it would have returned at once).
  const std::string took = "finish of a link with a blocked write queue took ";
  const size_t at = run.log.find(took);
  ASSERT_NE(at, std::string::npos) << run.log;
  const double ms = std::strtod(run.log.c_str() + at + took.size(), nullptr);
  EXPECT_GE(ms, 290) << run.log;
  EXPECT_LT(ms, 600) << run.log;
}

}  // namespace
}  // namespace pelio::test
