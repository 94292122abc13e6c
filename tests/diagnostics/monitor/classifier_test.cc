// The judgement of each half second: the class of a window by its commits,
// complete and idle rows, the switches that two agreeing ticks make, the
// estimate of an episode's start, the full-again attribution, the guard
// events' analysis and the report of a lasting episode.

#include <gtest/gtest.h>

#include "tests/diagnostics/monitor/monitor_fixture.h"

namespace pelio::test {

namespace {

using Classifier = Timeline;

// A window counts as motion from 54 commits on. Complete rows over commits then give the class:
// 0.8 or more is full, and 0.62 or less is half if the idle rows also reach 0.3 of the commits, so
// 54 commits need 16.2. A window that meets neither rule leaves the state as it was.
TEST_F(MonitorTest, TheClassOfAWindowTwiceInARowDecidesTheState) {
  struct Case {
    const char* what;
    int commits, complete, idle;
    bool motion;
    const char* state;
  };
  const Case cases[] = {
      {"ratio 0.556 with 20 idle of 16.2 needed", 54, 30, 20, true, "half"},
      {"ratio 0.556 with only 15 idle", 54, 30, 15, true, "start"},
      {"53 commits are no motion", 53, 20, 33, true, "start"},
      {"ratio exactly 0.8", 60, 48, 0, true, "full"},
      {"ratio exactly 0.62 with enough idle rows", 100, 62, 30, true, "half"},
      {"motion off", 60, 30, 30, false, "start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh pipeline, set before make() builds the monitor on it, keeps one case's rows and
    // state out of the next.
    p_ = std::make_shared<FakePipeline>();
    make();
    helper_->motion(c.motion);
    // A tick at 1000 ms judges the half second from 550 ms to 50 ms before it, which is exactly
    // the span filled here.
    fill(at(450), at(950), c.commits, c.complete, c.idle);
    tickAt(at(1000));
    EXPECT_EQ(mon_->state(), "start");
    // The same window judged a second time is enough, since the rule counts agreeing ticks in a
    // row, not new rows.
    tickAt(at(1000));
    EXPECT_EQ(mon_->state(), c.state);
  }
}

// The half tick before the mixed one must not pair with the half tick after it; only ticks 2 and 3
// are neighbours that agree.
TEST_F(Classifier, AMixedTickInBetweenResetsTheRun) {
  half(0);
  mixed(1);
  half(2);
  EXPECT_EQ(mon_->state(), "start");
  half(3);
  EXPECT_EQ(mon_->state(), "half");
  EXPECT_EQ(eventsNamed("switch").size(), 1u);
}

// Tick 2 is at 2000 ms and tick 3 at 2500 ms. The episode is dated to 1450 ms, where tick 2's
// window begins, so noticing it at tick 3 gives a latency of 1050 ms.
TEST_F(Classifier, FullFromStartIsSilentAndTheFirstHalfEpisodeSwitchesFromFull) {
  full(0);
  full(1);
  EXPECT_EQ(mon_->state(), "full");
  EXPECT_TRUE(lines().empty());

  half(2);
  half(3);
  auto switches = eventsNamed("switch");
  ASSERT_EQ(switches.size(), 1u);
  const plat::Dict& e = switches[0];
  EXPECT_EQ(textOf(e, "from"), "full");
  // The newest pair of complete rows ends block 1: the episode starts with
  // the first row of block 2, the start of its window.
  const uint64_t start = tickTime(2) - 550 * kMs;
  EXPECT_EQ(static_cast<uint64_t>(intOf(e, "atNs")), start);
  EXPECT_EQ(static_cast<uint64_t>(intOf(e, "detectedNs")), tickTime(3));
  EXPECT_DOUBLE_EQ(numberOf(e, "detectLatencyMs"), 1050.0);
  EXPECT_EQ(e.at("window"), plat::Value(plat::Dict{{"commits", 60}, {"complete", 30}, {"idle", 30}}));
  EXPECT_EQ(textOf(e, "at"), "2023-11-14T22:13:21.450Z");
  ASSERT_EQ(mon_->eventWindows().size(), 1u);
  // The kept window reaches 3 s back from the estimated start and 3 s on from the detecting tick,
  // not from one single moment.
  EXPECT_EQ(mon_->eventWindows()[0], std::pair(start - 3 * kS, tickTime(3) + 3 * kS));
  ASSERT_EQ(mon_->events().size(), 1u);
  EXPECT_FALSE(mon_->events()[0].contains("kind"));
  // The switch's probe follows its event.
  auto all = lines();
  EXPECT_EQ(textOf(all.back(), "kind"), "probe");
  EXPECT_EQ(textOf(all.back(), "why"), "switch");
  EXPECT_EQ(textOf(all.back(), "state"), "half");
}

// Rows are pairs of time and status, 0 being complete. The estimate is the time of the row that
// follows the newest two neighbouring complete rows, looking only at rows at least 50 ms old.
// Without such a pair and a row after it, the estimate falls back to the start of the judged
// window.
TEST(MonitorSwitchEstimate, StartsAfterTheNewestSettledPairOfCompleteRows) {
  const uint64_t now = kT0 + 1000 * kMs;
  const uint64_t old = now - 300 * kMs, fresh = now - 20 * kMs;
  using Rows = std::vector<CaptureMonitor::Row>;
  // 0, 0, 1 (settled), 0, 1 (newer than now − 50 ms): the pair at 0 and 1.
  EXPECT_EQ(CaptureMonitor::estimateSwitch(Rows{{old, 0}, {old + 1, 0}, {old + 2, 1}, {fresh, 0}, {fresh + 1, 1}}, now),
            old + 2);
  const uint64_t fallback = now - 550 * kMs;
  // Two complete rows with another row between them are not a pair, so 1, 0, 1, 0 has none.
  EXPECT_EQ(CaptureMonitor::estimateSwitch(Rows{{old, 1}, {old + 1, 0}, {old + 2, 1}, {old + 3, 0}}, now), fallback);
  // The pair is the last entry: nothing after it to start with.
  EXPECT_EQ(CaptureMonitor::estimateSwitch(Rows{{old, 1}, {old + 1, 0}, {old + 2, 0}}, now), fallback);
  // A pair newer than now − 50 ms does not count.
  EXPECT_EQ(CaptureMonitor::estimateSwitch(Rows{{old, 1}, {fresh, 0}, {fresh + 1, 0}}, now), fallback);
  EXPECT_EQ(CaptureMonitor::estimateSwitch(Rows{}, now), fallback);
}

TEST_F(Classifier, FullAgainWithoutASequenceOrAHandoverNamesNoRecovery) {
  full(0);
  full(1);
  half(2);
  half(3);
  full(4);
  full(5);
  auto again = eventsNamed("full-again");
  ASSERT_EQ(again.size(), 1u);
  const plat::Dict& e = again[0];
  EXPECT_EQ(textOf(e, "from"), "half");
  EXPECT_FALSE(e.contains("recoveredBy"));
  EXPECT_FALSE(e.contains("actions"));
  // The length of the episode runs from the estimated switch to the second full tick, so it
  // includes the time before the switch was noticed.
  EXPECT_DOUBLE_EQ(numberOf(e, "halfForMs"), static_cast<double>(tickTime(5) - mon_->switchNs()) / 1e6);
  EXPECT_GT(numberOf(e, "maxCompleteGapMs"), 0.0);
  EXPECT_EQ(mon_->state(), "full");
  ASSERT_EQ(mon_->eventWindows().size(), 2u);
  EXPECT_EQ(mon_->eventWindows()[1], std::pair(tickTime(5) - 3 * kS, tickTime(5) + 2 * kS));
  EXPECT_EQ(textOf(lines().back(), "why"), "full-again");
}

// The guard fires 50 ms and the handover comes 100 ms after the switch, which leaves 50 ms between
// the two. Both times are built on switchNs(), so they can only be set once the second half tick
// has fixed it.
TEST_F(Classifier, AHandoverAfterTheSwitchIsTheGuardsRecovery) {
  half(0);
  half(1);
  const uint64_t s = mon_->switchNs();
  p_->addGuardEvent({{"atNs", s + 50 * kMs}, {"fired", true}});
  p_->handover_ = s + 100 * kMs;
  full(2);
  full(3);
  auto again = eventsNamed("full-again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(textOf(again[0], "recoveredBy"), "guard-restart");
  EXPECT_DOUBLE_EQ(numberOf(again[0], "handoverAfterSwitchMs"), 100.0);
  EXPECT_DOUBLE_EQ(numberOf(again[0], "guardFiredAfterSwitchMs"), 50.0);
  EXPECT_DOUBLE_EQ(numberOf(again[0], "handoverAfterGuardMs"), 50.0);
}

// The analysis compares the 200 ms before the guard fired with the span from 100 to 600 ms after
// it. It waits until more than 700 ms have passed, so the later span is over and its rows have
// been read.
TEST_F(Classifier, AGuardEventIsAnalysedOnce700msHavePassed) {
  const uint64_t g = at(5000);
  fill(g - 200 * kMs, g, 24, 12, 12);              // half before
  fill(g + 100 * kMs, g + 600 * kMs, 60, 60, 0);   // full after
  p_->addGuardEvent({{"atNs", g}, {"fired", true}, {"gen", 0}});
  // The handover at 80 ms falls before the later span begins, so that span holds only rows from
  // after it.
  p_->handover_ = g + 80 * kMs;
  tickAt(g + 700 * kMs);
  EXPECT_TRUE(eventsNamed("guard-fired").empty());
  tickAt(g + 701 * kMs);
  auto fired = eventsNamed("guard-fired");
  ASSERT_EQ(fired.size(), 1u);
  const plat::Dict& e = fired[0];
  EXPECT_EQ(e.at("before200ms"), plat::Value(plat::Dict{{"changes", 24}, {"complete", 12}, {"idle", 12}}));
  EXPECT_EQ(e.at("after100to600ms"), plat::Value(plat::Dict{{"changes", 60}, {"complete", 60}, {"idle", 0}}));
  EXPECT_EQ(e.at("contentWasHalf"), plat::Value(true));
  EXPECT_EQ(e.at("fullAfter"), plat::Value(true));
  EXPECT_DOUBLE_EQ(numberOf(e, "handoverAfterFireMs"), 80.0);
  EXPECT_EQ(e.at("guard"), plat::Value(plat::Dict{{"atNs", g}, {"fired", true}, {"gen", 0}}));
  EXPECT_EQ(mon_->eventWindows().back(), std::pair(g - 2 * kS, g + kS));
  // A further tick finds the event already consumed and must not report it again.
  tickAt(g + 900 * kMs);
  EXPECT_EQ(eventsNamed("guard-fired").size(), 1u);
}

// Events are taken in order. The one without "atNs" can't be aged, so the reading stops there and
// the fired event behind it is never reached, although both ticks come long after its 700 ms.
TEST_F(Classifier, AGuardThatHeldBackIsConsumedSilentlyAndOneWithoutATimeBlocksTheRest) {
  p_->addGuardEvent({{"atNs", at(100)}, {"fired", false}});
  p_->addGuardEvent({{"fired", true}});
  p_->addGuardEvent({{"atNs", at(200)}, {"fired", true}});
  tickAt(at(5000));
  tickAt(at(6000));
  EXPECT_TRUE(eventsNamed("guard-fired").empty());
  EXPECT_TRUE(mon_->events().empty());
}

TEST_F(Classifier, ALastingEpisodeIsReportedOnceAfterUnrecoveredAfter) {
  half(0);
  half(1);
  const uint64_t s = mon_->switchNs();
  // Exactly 5 s is still too early; the report comes 1 ns later. The late ticks see windows
  // without commits, which are neither half nor full, so the episode stays open.
  tickAt(s + 5 * kS);
  EXPECT_TRUE(eventsNamed("still-half").empty());
  tickAt(s + 5 * kS + 1);
  tickAt(s + 9 * kS);
  auto still = eventsNamed("still-half");
  ASSERT_EQ(still.size(), 1u);
  EXPECT_DOUBLE_EQ(numberOf(still[0], "afterS"), 5.0);
  EXPECT_EQ(mon_->eventWindows().size(), 1u);  // the switch's only
  // The switch and the single still-half report; the tick at 9 s adds none.
  EXPECT_EQ(mon_->events().size(), 2u);
}

}  // namespace
}  // namespace pelio::test
