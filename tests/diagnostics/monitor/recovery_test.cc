// The recovery sequence after a switch (each action's call, its result
// record and log line, the settle time from its return, "unrecovered" and
// the retry), its end by full-again, and the periodic restarts with their
// modes and reports.

#include <gtest/gtest.h>

#include "platform/core/knob.h"
#include "platform/runtime/main_loop.h"
#include "platform/runtime/task.h"
#include "tests/diagnostics/monitor/monitor_fixture.h"
#include "tests/support/agent_log.h"
#include "tests/support/test_time.h"

namespace pelio::test {
namespace {

// Timeline's SetUp makes a monitor without actions, so a test that wants a sequence first calls
// remake() with its list. Settings, hold(), failWith() and restartBusy() must come after that, as
// remake() replaces both monitor and pipeline.
class Recovery : public Timeline {
 protected:
  // Blocks 0 and 1 are half: the switch at tickTime(1) starts action 0,
  // which returns at once (at the clock's time then).
  void switchToHalf() {
    // Ticks at 1000 and 1500 ms over the adjoining windows [450, 950) and [950, 1450) ms, each
    // with 60 commits but only 30 complete rows. A failed ASSERT leaves only this helper, not the
    // test.
    half(0);
    half(1);
    ASSERT_EQ(mon_->state(), "half");
  }
  // Ticks just after the current action's settle time.
  void afterSettle(uint64_t returnedAt) { tickAt(returnedAt + 3 * kS + 1); }
  static const plat::Array& actionsOf(const plat::Dict& e) { return *e.at("actions").asArray(); }
  static plat::Dict entry(const plat::Dict& e, size_t i) { return *actionsOf(e).at(i).asDict(); }
};

// The clock stands still while an action runs, so each one returns at its start time. In ms the
// steps fall at 1500 (update), 4500 plus 1 ns (restart), 7500 plus 2 ns (given up) and 27500 plus
// 2 ns (retry).
TEST_F(Recovery, ActionsRunInTurnEachAfterTheSettleTimeOfTheOneBefore) {
  remake({"update", "restart"});
  switchToHalf();
  settle();
  const uint64_t t1 = tickTime(1);
  EXPECT_EQ(p_->calls(), std::vector<std::string>{"update"});
  EXPECT_EQ(mon_->recIdx(), 0);
  EXPECT_TRUE(waitForLog("monitor: recovery action update returned after 0.0 ms \n", 5.0));

  tickAt(t1 + 3 * kS);  // settle time not yet over
  EXPECT_EQ(p_->calls().size(), 1u);
  afterSettle(t1);
  settle();
  const uint64_t t2 = t1 + 3 * kS + 1;
  EXPECT_EQ(p_->calls(), (std::vector<std::string>{"update", "restart mbb=1 pause=0"}));
  EXPECT_EQ(mon_->recIdx(), 1);

  tickAt(t2 + 3 * kS);
  EXPECT_TRUE(eventsNamed("unrecovered").empty());
  afterSettle(t2);
  auto unrecovered = eventsNamed("unrecovered");
  ASSERT_EQ(unrecovered.size(), 1u);
  EXPECT_DOUBLE_EQ(numberOf(unrecovered[0], "retryInS"), 20.0);
  ASSERT_EQ(actionsOf(unrecovered[0]).size(), 2u);
  const plat::Dict first = entry(unrecovered[0], 0);
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(textOf(first, "action"), "update");
  EXPECT_EQ(static_cast<uint64_t>(intOf(first, "startNs")), t1);
  EXPECT_DOUBLE_EQ(numberOf(first, "returnedAfterMs"), 0.0);
  EXPECT_EQ(textOf(entry(unrecovered[0], 1), "action"), "restart");
  EXPECT_EQ(mon_->recIdx(), -1);
  const uint64_t u = t2 + 3 * kS + 1;
  EXPECT_EQ(mon_->recGiveUpUntil(), u + 20 * kS);
  EXPECT_EQ(mon_->events().back().at("event"), plat::Value("unrecovered"));

  // Unlike the settle time, which must be exceeded by at least 1 ns, the 20 s pause is over when
  // exactly reached.
  tickAt(u + 20 * kS - 1);
  EXPECT_TRUE(eventsNamed("retry").empty());
  tickAt(u + 20 * kS);
  settle();
  ASSERT_EQ(eventsNamed("retry").size(), 1u);
  EXPECT_EQ(p_->calls().size(), 3u);
  EXPECT_EQ(mon_->recIdx(), 0);
  EXPECT_EQ(mon_->recGiveUpUntil(), 0u);
  // "retry" is only written, not kept.
  for (const auto& e : mon_->events()) EXPECT_NE(e.at("event"), plat::Value("retry"));
}

// Names are matched with their case. A pause takes its length from the digits after it and falls
// back to 250 ms when there are none, when they are no number or when the number is too large; 0
// is a valid length. An unknown name makes no call but still yields a result, so the sequence goes
// on as after a failure.
TEST_F(Recovery, EachActionNameMakesItsCall) {
  struct Case {
    const char* name;
    const char* call;  // nullptr: none
  };
  const Case cases[] = {
      {"restart", "restart mbb=1 pause=0"},   {"restart-bbm", "restart mbb=0 pause=0"},
      {"pause", "restart mbb=0 pause=250"},   {"pausex", "restart mbb=0 pause=250"},
      {"pause250", "restart mbb=0 pause=250"}, {"pause0", "restart mbb=0 pause=0"},
      {"pause500", "restart mbb=0 pause=500"}, {"pause99999999999999999999", "restart mbb=0 pause=250"},
      {"mfi-toggle", "mfi-toggle"},           {"update", "update"},
      {"nudge", "nudge"},                     {"refilter", "refilter"},
      {"Restart", nullptr},                   {"warp", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remake({c.name});
    switchToHalf();
    settle();
    afterSettle(tickTime(1));
    auto unrecovered = eventsNamed("unrecovered");
    ASSERT_FALSE(unrecovered.empty());
    // remake() keeps dir_, so the cases share one output path; the last record is this case's
    // whether or not earlier ones are still there.
    const plat::Dict result = entry(unrecovered.back(), 0);
    EXPECT_EQ(textOf(result, "action"), c.name);
    if (c.call) {
      EXPECT_EQ(p_->calls(), std::vector<std::string>{c.call});
      EXPECT_FALSE(result.contains("error"));
    } else {
      EXPECT_TRUE(p_->calls().empty());
      EXPECT_EQ(textOf(result, "error"), "unknown action");
    }
  }
}

// The fake lists a call before it throws, so both names appear although both calls fail. A failed
// action still gets its settle time before the next one starts.
TEST_F(Recovery, AFailedActionRecordsItsTextAndTheSequenceGoesOn) {
  remake({"update", "nudge"});
  p_->failWith("capture configuration update timed out");
  switchToHalf();
  settle();
  EXPECT_TRUE(waitForLog("returned after 0.0 ms capture configuration update timed out", 5.0));
  afterSettle(tickTime(1));
  settle();
  EXPECT_EQ(p_->calls(), (std::vector<std::string>{"update", "nudge"}));
}

// The fake's false answer to restart() becomes the error text. The two full blocks tick at 2000
// and 2500 ms, inside the 3 s settle time that began at 1500, so the sequence is ended by
// full-again before it can give up.
TEST_F(Recovery, ASkippedRestartIsAnErrorThatFullAgainDoesNotNameAsTheRecovery) {
  remake({"restart"});
  p_->restartBusy(true);
  switchToHalf();
  settle();
  full(2);
  full(3);
  auto again = eventsNamed("full-again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(textOf(entry(again[0], 0), "error"), "restart already in progress");
  EXPECT_FALSE(again[0].contains("recoveredBy"));
  EXPECT_EQ(mon_->recIdx(), -1);
}

TEST_F(Recovery, FullAgainDuringASequenceNamesTheLastActionStarted) {
  remake({"update", "restart"});
  mon_->settings().actionTimeout = 1;
  switchToHalf();
  settle();
  // With a settle time of 1 s the restart starts at 2500 ms plus 1 ns. The second full block ticks
  // at 3500 ms, 1 ns short of the end of the restart's own settle time, so full-again still finds
  // the sequence running, 999.999999 ms after the restart.
  const uint64_t restartAt = tickTime(1) + kS + 1;
  tickAt(restartAt);
  settle();
  p_->handover_ = restartAt + 99 * kMs;
  full(4);
  full(5);
  auto again = eventsNamed("full-again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(textOf(again[0], "recoveredBy"), "restart");
  EXPECT_EQ(actionsOf(again[0]).size(), 2u);
  EXPECT_DOUBLE_EQ(numberOf(again[0], "actionStartToFullMs"), static_cast<double>(tickTime(5) - restartAt) / 1e6);
  EXPECT_DOUBLE_EQ(numberOf(again[0], "handoverAfterActionStartMs"), 99.0);
  EXPECT_EQ(mon_->recIdx(), -1);
}

TEST_F(Recovery, AnActionThatNeverReturnsHoldsTheSequenceUntilFullAgain) {
  remake({"update", "restart"});
  p_->hold();
  switchToHalf();
  ASSERT_TRUE(eventually([&] { return !p_->calls().empty(); }));
  // Settle time counts from an action's return, so even 60 s on the driven clock neither start the
  // restart nor give up.
  tickAt(tickTime(1) + 60 * kS);
  EXPECT_EQ(p_->calls(), std::vector<std::string>{"update"});
  EXPECT_TRUE(eventsNamed("unrecovered").empty());
  EXPECT_TRUE(eventsNamed("still-half").empty());
  EXPECT_FALSE(mon_->waitForActions(0.2));

  full(200);
  full(201);
  auto again = eventsNamed("full-again");
  ASSERT_EQ(again.size(), 1u);
  // The name comes from the action started, while the list holds only results of actions that
  // returned, hence its emptiness here.
  EXPECT_EQ(textOf(again[0], "recoveredBy"), "update");
  EXPECT_TRUE(actionsOf(again[0]).empty());
  p_->release();
  EXPECT_TRUE(mon_->waitForActions(5.0));
}

TEST_F(Recovery, NoActionsStartNothingAtASwitch) {
  remake({});
  switchToHalf();
  EXPECT_EQ(mon_->recIdx(), -1);
  EXPECT_TRUE(p_->calls().empty());
}

TEST_F(Recovery, ReassertWithoutACurrentModeRecordsCGErrorMinusOne) {
  remake({"reassert"});
  // Must be set before the switch, which starts the action that needs the current mode; TearDown
  // clears it.
  plat::knob::set("desk.mode.none", "all");
  switchToHalf();
  // The action sets the mode on the main thread: serve it.
  ASSERT_TRUE(plat::rt::MainLoop::runUntil([&] { return mon_->waitForActions(0.0); }, 5.0));
  afterSettle(tickTime(1));
  auto unrecovered = eventsNamed("unrecovered");
  ASSERT_EQ(unrecovered.size(), 1u);
  EXPECT_EQ(textOf(entry(unrecovered[0], 0), "error"), "CG error -1");
}

TEST_F(Recovery, ReassertSetsTheCurrentModeAgain) {
  remake({"reassert"});
  switchToHalf();
  // settle() would block the main thread, which the action needs for setting the mode. Asking with
  // a zero timeout lets the loop serve it between checks.
  ASSERT_TRUE(plat::rt::MainLoop::runUntil([&] { return mon_->waitForActions(0.0); }, 5.0));
  afterSettle(tickTime(1));
  auto unrecovered = eventsNamed("unrecovered");
  ASSERT_EQ(unrecovered.size(), 1u);
  EXPECT_FALSE(entry(unrecovered[0], 0).contains("error"));
}

class PeriodicRestart : public Timeline {};

TEST_F(PeriodicRestart, AlternateModeAlternatesAndEachReportNamesTheRestartItReportsOn) {
  mon_->settings().restartEvery = 1;
  mon_->settings().restartMode = "alternate";
  for (int i = 0; i < 4; ++i) {
    // Ticks lie 1001 ms apart, just over the interval: each from the second on reports on the
    // restart before it and starts the next, so four restarts give three reports.
    tickAt(at(1000 + 1001 * i));
    settle();
  }
  EXPECT_EQ(p_->calls(), (std::vector<std::string>{"restart mbb=1 pause=0", "restart mbb=0 pause=0",
                                                    "restart mbb=1 pause=0", "restart mbb=0 pause=0"}));
  EXPECT_EQ(mon_->periodicCount(), 4);
  auto reports = eventsNamed("periodic-restart-result");
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(textOf(reports[0], "mode"), "restart");
  EXPECT_EQ(textOf(reports[1], "mode"), "restart-bbm");
  EXPECT_EQ(textOf(reports[2], "mode"), "restart");
  EXPECT_EQ(static_cast<uint64_t>(intOf(reports[0], "restartAtNs")), at(1000));
  // No log rows in the window: null medians.
  EXPECT_TRUE(reports[0].at("linkLagMs").isNull());
  EXPECT_TRUE(reports[0].at("commitToDisplayMs").isNull());
  // Reports are written, not kept.
  EXPECT_TRUE(mon_->events().empty());
}

// An unknown mode falls back to make-before-break, whereas an unknown recovery action makes no
// call.
TEST_F(PeriodicRestart, OtherModes) {
  struct Case {
    const char* mode;
    const char* call;
  };
  const Case cases[] = {{"restart", "restart mbb=1 pause=0"},
                        {"restart-bbm", "restart mbb=0 pause=0"},
                        {"pause40", "restart mbb=0 pause=40"},
                        {"pause", "restart mbb=0 pause=250"},
                        {"sideways", "restart mbb=1 pause=0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    remake({});
    mon_->settings().restartEvery = 1;
    mon_->settings().restartMode = c.mode;
    tickAt(at(1000));
    settle();
    EXPECT_EQ(p_->calls(), std::vector<std::string>{c.call});
  }
}

TEST_F(PeriodicRestart, NoneWithoutMotionOrWithoutAnInterval) {
  mon_->settings().restartEvery = 1;
  helper_->motion(false);
  tickAt(at(1000));
  tickAt(at(3000));
  remake({});
  mon_->settings().restartEvery = 0;
  tickAt(at(1000));
  tickAt(at(3000));
  settle();
  EXPECT_TRUE(p_->calls().empty());
  EXPECT_TRUE(eventsNamed("periodic-restart-result").empty());
}

TEST_F(PeriodicRestart, AReportCountsItsWholeWindowNotOnlyTheLastFiveSeconds) {
  // The window holds 7.6 s at 60 rows a second, 456 in all; a count limited to five seconds would
  // come to about 300. The rows are all published before the ticks, so at the early ones many
  // arrivals lie ahead of the clock.
  mon_->settings().restartEvery = 8;
  tickAt(at(1000));
  settle();
  // 60 complete frames a second from 300 ms after the restart until 100 ms
  // before the report: 7.6 s.
  fill(at(1300), at(8900), 456, 456, 0);
  for (int ms = 1500; ms <= 9000; ms += 250) tickAt(at(ms));
  tickAt(at(9001));
  settle();
  auto reports = eventsNamed("periodic-restart-result");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(intOf(reports[0], "complete"), 456);
  EXPECT_EQ(intOf(reports[0], "changes"), 456);
  EXPECT_EQ(intOf(reports[0], "idle"), 0);
}

TEST_F(PeriodicRestart, AReportTakesLinkLagAndCommitToDisplayFromTheHelpersRecords) {
  mon_->settings().restartEvery = 1;
  tickAt(at(1000));
  settle();
  // Frame 7: callback 3 ms after its link time, committed at 1400, shown at 1410.
  helper_->frame(7, at(1400), at(1395), at(1392));
  // Counter 7 leads to the helper's record, where 1395 less 1392 gives the lag of 3 ms; display
  // less commit, 1410 less 1400, gives 10 ms. The second row has neither commit nor record, so it
  // moves neither median.
  row(at(1420), 0, at(1400), at(1410), 1, 0, 7);
  row(at(1430), 0, 0, at(1425), 1, 0, 8);  // counter 8 has no record
  tickAt(at(2001));
  settle();
  auto reports = eventsNamed("periodic-restart-result");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_DOUBLE_EQ(numberOf(reports[0], "linkLagMs"), 3.0);
  EXPECT_DOUBLE_EQ(numberOf(reports[0], "commitToDisplayMs"), 10.0);
}

TEST_F(PeriodicRestart, ARestartSkippedWhileAnotherRunsIsReportedAsAnError) {
  p_->restartBusy(true);
  mon_->settings().restartEvery = 1;
  tickAt(at(1000));
  settle();
  EXPECT_TRUE(waitForLog("monitor: periodic restart failed: restart already in progress", 5.0));
  tickAt(at(2001));
  settle();
  auto reports = eventsNamed("periodic-restart-result");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(textOf(reports[0], "error"), "restart already in progress");
}

TEST_F(PeriodicRestart, TheOwnerMayWaitForTheTasksWhileTheRunGoesOn) {
  mon_->settings().restartEvery = 0.5;
  p_->hold();
  clock_.host = at(1000);
  std::atomic<bool> stop{false};
  // The run uses `stop` and the monitor from another thread by reference, so it must have finished
  // before the test returns.
  auto run = plat::rt::Task::detach([&] { mon_->run([&] { return stop.load(); }); });
  using plat::rt::MainLoop;
  // The run's probes hop to the main thread: serve it while waiting.
  // The first restart is under way and held.
  ASSERT_TRUE(MainLoop::runUntil([&] { return !p_->calls().empty() && !mon_->waitForActions(0.0); }, 5.0));
  EXPECT_FALSE(mon_->waitForActions(0.05));
  clock_.host = at(3000);  // the next tick finds the next restart due
  // A second restart begins while the first is still held: periodic restarts do not wait for one
  // another.
  ASSERT_TRUE(MainLoop::runUntil([&] { return p_->calls().size() >= 2; }, 5.0));
  EXPECT_FALSE(mon_->waitForActions(0.0));
  // The clock now stays at 3000 ms, so no further restart falls due and the wait can succeed with
  // the run still ticking.
  p_->release();
  EXPECT_TRUE(MainLoop::runUntil([&] { return mon_->waitForActions(0.0); }, 5.0));
  stop = true;
  EXPECT_TRUE(MainLoop::runUntil([&] { return run.isFinished(); }, 5.0));
  EXPECT_TRUE(mon_->waitForActions(5.0));
}

TEST_F(PeriodicRestart, NoneWhileASequenceRuns) {
  remake({"update"});
  mon_->settings().restartEvery = 1;
  p_->hold();
  half(0);
  half(1);
  // The first periodic restart came with the first tick, the action with
  // the switch; no restart since.
  ASSERT_TRUE(eventually([&] { return p_->calls().size() == 2; }));
  // Ticks 5 and 7 s after the switch are far past the 1 s interval; the held update keeps the
  // sequence running, and that alone holds periodic restarts back.
  tickAt(tickTime(1) + 5 * kS);
  tickAt(tickTime(1) + 7 * kS);
  EXPECT_EQ(p_->calls().size(), 2u);
  p_->release();
}

}  // namespace
}  // namespace pelio::test
