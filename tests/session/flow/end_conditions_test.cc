// The steady loop's end conditions in their order, on a session state built
// directly (no display, no link): which text wins when several hold, which
// side effects each has; and the time limit's watchdog delay.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "agent/paths.h"
#include "session/session_state.h"
#include "session/session_watchdog.h"
#include "stream/session_progress.h"
#include "tests/support/agent_log.h"
#include "tests/support/test_time.h"

namespace pelio {
namespace {

struct Row {
  const char* name;
  bool expired = false;
  bool hostGone = false;
  bool stopFlag = false;
  bool cancelFile = false;
  bool stopFile = false;
  double maxSeconds = 86400;
  std::optional<std::string> end;  // expected
  bool stalled = false;            // "failure": "session_stalled"
  bool stopFileLeft = false;       // expected after the test, when one was made
};

class EndConditionsTest : public testing::Test {
 protected:
  void SetUp() override {
    test::useOwnAgentDirectories("session_flow");
    std::filesystem::create_directories(Paths::ctl());
  }
};

// A session watchdog that expires at its first check, a few milliseconds
// from now. Its 2 s emergency deadline is disarmed when the state goes,
// which each row does at once.
std::shared_ptr<SessionWatchdog> expiredWatchdog() {
  auto progress = std::make_shared<SessionProgress>();
  auto w = SessionWatchdog::make(progress, 0.001);
  EXPECT_TRUE(test::eventually([&] { return w->expired().isSet(); }, 1.5));
  return w;
}

TEST_F(EndConditionsTest, FirstConditionThatHoldsWinsInTheLoopsOrder) {
  const Row rows[] = {
      {.name = "none"},
      {.name = "watchdog over everything", .expired = true, .hostGone = true, .cancelFile = true, .stopFile = true,
       .maxSeconds = -1, .end = SessionText::kWatchdogEnd, .stalled = true, .stopFileLeft = true},
      {.name = "host gone", .hostGone = true, .end = SessionText::kWithdrawn},
      {.name = "link closed", .stopFlag = true, .end = SessionText::kWithdrawn},
      {.name = "cancel and stop file", .cancelFile = true, .stopFile = true, .end = SessionText::kWithdrawn,
       .stopFileLeft = true},
      {.name = "stop file", .stopFile = true, .maxSeconds = -1, .end = SessionText::kStopFile},
      {.name = "time limit", .maxSeconds = -1, .end = SessionText::kMaxSeconds},
      {.name = "time limit zero", .maxSeconds = 0, .end = SessionText::kMaxSeconds},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bool hostGone = row.hostGone;
    SessionHost host{.parentHasExited = [&hostGone] { return hostGone; }, .emit = {}};
    auto s = std::make_unique<SessionState>(plat::Dict{{"maxSeconds", row.maxSeconds}}, "t1", host);
    if (row.expired) s->watchdogSlot->put(expiredWatchdog());
    if (row.stopFlag) s->stop->set();
    if (row.cancelFile) std::ofstream(s->cancelFile) << "";
    if (row.stopFile) std::ofstream(s->stopFile) << "";

    std::optional<std::string> end = endConditionMet(*s);
    EXPECT_EQ(end, row.end);
    EXPECT_EQ(s->result.count("failure") == 1, row.stalled);
    if (row.stopFile) {
      EXPECT_EQ(std::filesystem::exists(s->stopFile), row.stopFileLeft);
    }
    std::filesystem::remove(s->cancelFile);
    std::filesystem::remove(s->stopFile);
    s.reset();
  }
}

TEST_F(EndConditionsTest, TimeLimitOfTheWrongKindTakesTheDefault) {
  SessionHost host{.parentHasExited = [] { return false; }, .emit = {}};
  SessionState s(plat::Dict{{"maxSeconds", "0"}}, "t1", host);
  EXPECT_EQ(endConditionMet(s), std::nullopt);
}

TEST(TimeLimitWatchdogTest, HeldToItsRangePlusTheMargin) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double maxSeconds;
    double seconds;
  } rows[] = {
      {60, 180}, {0, 120}, {-5, 120}, {-inf, 120}, {std::nan(""), 120}, {1e300, 1e7 + 120}, {inf, 1e7 + 120},
  };
  for (const auto& row : rows) EXPECT_EQ(timeLimitWatchdogSeconds(row.maxSeconds), row.seconds) << row.maxSeconds;
}

}  // namespace
}  // namespace pelio
