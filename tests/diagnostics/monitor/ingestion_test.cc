// What a tick takes in: log rows once they are 20 ms old (all at once in
// the final tick), helper frames and refreshes made after construction,
// per-second records keyed by wall-clock second, and the medians, counts
// and gaps the other steps build on.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/core/knob.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/window.h"
#include "tests/diagnostics/monitor/monitor_fixture.h"

namespace pelio::test {
namespace {

using Monitor = MonitorTest;

// At the first tick the row is 10 ms old and waits; at the second it is 21 ms old and is taken.
// The final tick takes a row that is only 1 ms old, as no later tick could.
TEST_F(Monitor, ARowYoungerThan20msWaitsForTheNextTickExceptInTheFinalOne) {
  make();
  row(at(990), 0);
  tickAt(at(1000));
  EXPECT_EQ(mon_->rowsDone(), 0);
  tickAt(at(1011));
  EXPECT_EQ(mon_->rowsDone(), 1);

  row(at(1010), 1);
  tickAt(at(1011), true);
  EXPECT_EQ(mon_->rowsDone(), 2);
}

// Rows are read strictly in the order they were claimed. The filled third row waits behind the
// unfilled second, even in a final tick, and both are taken once the arrival is published.
TEST_F(Monitor, AnUnfilledRowStopsTheReadingAtItUntilItIsFilled) {
  make();
  row(at(0), 0);
  const int64_t gap = *p_->log().claim();  // claimed, arrival not yet published
  row(at(10), 0);
  tickAt(at(500), true);
  EXPECT_EQ(mon_->rowsDone(), 1);
  p_->log().arrival.publish(gap, at(5));
  tickAt(at(600), true);
  EXPECT_EQ(mon_->rowsDone(), 3);
}

TEST_F(Monitor, SecondLinesCountEachKindOfRowWhereItBelongs) {
  make();
  // All in Unix second 1,700,000,000 (host 0 .. 999 ms).
  row(at(100), 0, at(90), at(95), 1, 3);      // complete, commit and display time
  row(at(110), 0, 0, at(105), 1, 3);          // complete without commit: only display-to-arrival
  row(at(120), 1, 0, at(118), 1, 3);          // idle with a display time
  row(at(130), 3, 0, 0, 1, 4);                // another status
  row(at(140), 0, at(1), at(2), 4, 5);        // repeat: repeats and gens only
  tickAt(at(2000), true);
  auto secs = linesOf("sec");
  ASSERT_EQ(secs.size(), 1u);
  const plat::Dict& s = secs[0];
  EXPECT_EQ(textOf(s, "t"), "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(intOf(s, "complete"), 2);
  EXPECT_EQ(intOf(s, "idle"), 1);
  EXPECT_EQ(intOf(s, "other"), 1);
  EXPECT_EQ(intOf(s, "repeats"), 1);
  EXPECT_EQ(intOf(s, "changes"), 0);
  EXPECT_EQ(intOf(s, "vsyncs"), 0);
  EXPECT_EQ(s.at("gens"), plat::Value(plat::Array{3, 4, 5}));
  // The repeat row would have added a sample of 139 ms, and the upper median of 10 and 139 is 139.
  // A result of 10 shows that it was kept out.
  EXPECT_DOUBLE_EQ(numberOf(s, "commitToArrivalMs"), 10.0);
  EXPECT_DOUBLE_EQ(numberOf(s, "commitToDisplayMs"), 5.0);
  // Samples 5, 5, 2: the upper median of the sorted list.
  EXPECT_DOUBLE_EQ(numberOf(s, "displayToArrivalMs"), 5.0);
  // A measure without samples has no key at all, while the counts of changes and refreshes are
  // written even when 0.
  for (const char* absent : {"linkLagMs", "linkPeriodMs", "cvLagMs", "cvPeriodMs"}) {
    EXPECT_FALSE(s.contains(absent)) << absent;
  }
  EXPECT_EQ(textOf(s, "state"), "start");
}

TEST_F(Monitor, OtherAndRepeatsAreLeftOutWhenZero) {
  make();
  row(at(100), 0);
  tickAt(at(2000), true);
  auto secs = linesOf("sec");
  ASSERT_EQ(secs.size(), 1u);
  EXPECT_FALSE(secs[0].contains("other"));
  EXPECT_FALSE(secs[0].contains("repeats"));
  // The row carries no commit time, so it gives no sample for this measure.
  EXPECT_FALSE(secs[0].contains("commitToArrivalMs"));
}

// The second before the current one stays open because rows that arrived near its end may be read
// only by a later tick. The final tick closes what is left, so the four seconds give four lines.
TEST_F(Monitor, ATickKeepsTheCurrentSecondAndTheOneBeforeOpen) {
  make();
  // Wall second 1,700,000,000 + k starts at host at(1000 k).
  for (int k = 0; k < 4; ++k) row(at(1000 * k + 100), 0);
  tickAt(at(3400));  // wall ...003.4: seconds 0 and 1 close, 2 and 3 stay open
  EXPECT_EQ(linesOf("sec").size(), 2u);
  EXPECT_EQ(mon_->secs().size(), 2u);
  EXPECT_TRUE(mon_->secs().contains(1'700'000'002));
  EXPECT_TRUE(mon_->secs().contains(1'700'000'003));
  tickAt(at(3500), true);
  EXPECT_EQ(linesOf("sec").size(), 4u);
  EXPECT_TRUE(mon_->secs().empty());
}

TEST_F(Monitor, HelperFramesAndRefreshesCountFromConstructionOn) {
  // This keeps make() from setting up its own helper file, so that the file can already hold a
  // frame and a refresh when the monitor is constructed.
  noHelper_ = true;
  helper_ = std::make_unique<HelperFile>();
  helper_->frame(1, at(-100));
  helper_->refresh(at(-100), at(-99));
  make();
  helper_->frame(2, at(100));
  helper_->frame(4, at(110));  // frame 3 never written: its slot holds nothing
  helper_->refresh(at(200), at(201));
  helper_->refresh(at(208), at(210));
  tickAt(at(2000), true);
  auto secs = linesOf("sec");
  ASSERT_EQ(secs.size(), 1u);
  // Frames 2 and 4 count. Frame 1 came before construction, and the empty slot of frame 3 is
  // passed over rather than counted.
  EXPECT_EQ(intOf(secs[0], "changes"), 2);
  EXPECT_EQ(intOf(secs[0], "vsyncs"), 2);
  // The first refresh since construction adds no period sample.
  EXPECT_DOUBLE_EQ(numberOf(secs[0], "linkPeriodMs"), 8.0);
  // The lags are 1 and 2 ms, and the upper median picks 2. The period of 8 ms above is taken
  // between the first times of the two refreshes, 200 and 208, not between 201 and 210.
  EXPECT_DOUBLE_EQ(numberOf(secs[0], "linkLagMs"), 2.0);
}

// One tick takes at most the newest 32768 frames, so the oldest 7232 of these 40000 are dropped.
// They share one time, which puts the counted ones in a single second's line.
TEST_F(Monitor, MoreThan32768NewFramesSkipTheOlderOnes) {
  make();
  for (uint64_t c = 1; c <= 40000; ++c) helper_->frame(c, at(100));
  tickAt(at(2000), true);
  auto secs = linesOf("sec");
  ASSERT_EQ(secs.size(), 1u);
  EXPECT_EQ(intOf(secs[0], "changes"), 32768);
}

TEST_F(Monitor, WithoutAHelperFileThereIsNoMotionAndNoHelperData) {
  noHelper_ = true;
  make();
  row(at(100), 0);
  tickAt(at(2000), true);
  auto secs = linesOf("sec");
  ASSERT_EQ(secs.size(), 1u);
  EXPECT_EQ(intOf(secs[0], "changes"), 0);
  EXPECT_EQ(intOf(secs[0], "vsyncs"), 0);
}

// The link is stepped by hand, so the number of callbacks is known. They are made before run(),
// whose stop condition is true at once, and are drained during that short run.
TEST_F(Monitor, DisplayLinkCallbacksGiveLagAndPeriodSamplesAndTheProbesTheLinksPeriods) {
  plat::knob::set("desk.link.manual", "1");
  cvLink_ = true;
  make({}, true);
  ASSERT_NE(mon_->recorder(), nullptr);
  for (int i = 0; i < 3; ++i) mon_->recorder()->link().step();
  clock_.host = at(0);
  mon_->run([] { return true; });
  auto secs = linesOf("sec");
  ASSERT_FALSE(secs.empty());
  int lags = 0, periods = 0;
  // Each line adds at most 1 to each sum, so these count seconds that have the measure, not
  // samples. A period needs two callbacks, a lag only one.
  for (const auto& s : secs) {
    lags += s.contains("cvLagMs");
    periods += s.contains("cvPeriodMs");
  }
  EXPECT_GE(lags, 1);
  EXPECT_GE(periods, 1);
  for (const auto& probe : linesOf("probe")) {
    EXPECT_TRUE(probe.contains("cvActualPeriodMs"));
    EXPECT_NEAR(numberOf(probe, "cvNominalPeriodMs"), 1000.0 / 120, 0.01);
  }
  // The run stopped the link: a step adds nothing now.
  mon_->recorder()->link().step();
  EXPECT_TRUE(mon_->recorder()->drain().empty());
}

// The list is sorted first and the entry at half its size is taken, without averaging: 1, 2, 3, 4
// gives 3. Rounding goes to the nearest thousandth, also below zero, so -0.0006 becomes -0.001. An
// empty list gives no value instead of 0.
TEST(MonitorMedian, IsTheUpperMiddleRoundedToThreeDecimals) {
  struct Case {
    std::vector<double> xs;
    std::optional<double> want;
  };
  const Case cases[] = {{{1, 2, 3, 4}, 3.0}, {{1.23456}, 1.235}, {{}, std::nullopt}, {{5, 1, 3}, 3.0},
                        {{-2.0004, -1}, -1.0}, {{-0.0006}, -0.001}};
  for (const Case& c : cases) EXPECT_EQ(CaptureMonitor::med(c.xs), c.want);
}

TEST_F(Monitor, RateCountsFromInclusiveToExclusiveAndTheGapIncludesBothEnds) {
  make();
  row(at(100), 0);
  row(at(200), 1);
  row(at(300), 0);
  row(at(450), 0);
  helper_->frame(1, at(100));
  helper_->frame(2, at(300));
  tickAt(at(1000));
  // The complete row and the helper frame at 300 ms are left out here and join when the end moves
  // to 301.
  EXPECT_EQ(mon_->rate(at(100), at(300)), (CaptureMonitor::Counts{1, 1, 1}));
  EXPECT_EQ(mon_->rate(at(100), at(301)), (CaptureMonitor::Counts{2, 1, 2}));
  // The idle row at 200 ms does not split the gap from 100 to 300. From 301 on only one complete
  // row is left, and without a pair the gap is 0.
  EXPECT_DOUBLE_EQ(mon_->maxCompleteGap(at(100), at(450)), 200.0);
  EXPECT_DOUBLE_EQ(mon_->maxCompleteGap(at(300), at(450)), 150.0);
  EXPECT_DOUBLE_EQ(mon_->maxCompleteGap(at(301), at(450)), 0.0);
}

// A row exactly 5 s old is still kept; 1 ms later it is dropped. The open range given to rate()
// makes it count whatever the list still holds.
TEST_F(Monitor, RecentListsKeepFiveSeconds) {
  make();
  row(at(0), 0);
  row(at(1000), 0);
  tickAt(at(5000));
  EXPECT_EQ(mon_->rate(0, UINT64_MAX).complete, 2);
  tickAt(at(5001));
  EXPECT_EQ(mon_->rate(0, UINT64_MAX).complete, 1);
}

// Even when told to stop at once, the run still makes its final tick. That is the first tick of
// this monitor, so it writes the periodic probe between the start and end ones. Without rows there
// is no line for a second.
TEST_F(Monitor, ARunStoppedAtOnceWritesStartTheFinalTickAndEnd) {
  make({}, true);
  clock_.host = at(0);
  mon_->run([] { return true; });
  auto all = lines();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(textOf(all[0], "why"), "start");
  EXPECT_EQ(textOf(all[1], "why"), "periodic");
  EXPECT_EQ(textOf(all[2], "why"), "end");
  for (const auto& l : all) {
    EXPECT_TRUE(l.contains("t"));
    if (textOf(l, "kind") == "probe") {
      EXPECT_TRUE(l.contains("display"));
      EXPECT_TRUE(l.contains("stream"));
      EXPECT_TRUE(l.contains("windows"));
      EXPECT_EQ(textOf(l, "state"), "start");
    }
  }
}

// The interval must be exceeded, not just reached, which is why the tick at 10000 ms adds no probe
// and the one at 10001 does.
TEST_F(Monitor, ProbesComeEveryProbeEverySecondsAndTheWindowListOnlyWhenItChanges) {
  make({}, true);
  mon_->settings().probeEvery = 10;
  tickAt(at(0));        // first tick probes at once
  tickAt(at(10000));    // exactly 10 s later: not yet
  tickAt(at(10001));
  EXPECT_EQ(linesOf("probe").size(), 2u);
  // The probe set the window list, so the polls that follow write nothing.
  tickAt(at(12000));
  EXPECT_TRUE(linesOf("windows").empty());
}

TEST_F(Monitor, TheWindowPollWritesTheListWhenAWindowComesOrGoes) {
  make({}, true);
  // With 0 no periodic probes are made. The first tick would otherwise write one, and the line
  // count below would change.
  mon_->settings().probeEvery = 0;
  mon_->settings().windowPoll = 1;
  // This probe records the list that the polls compare with; the new window must be created after
  // it to show up as a change.
  mon_->probe("start");
  const size_t before = lines().size();
  tickAt(at(1000));
  EXPECT_EQ(lines().size(), before) << "the probe's list is the poll's";
  const auto n = plat::desk::createWindow(4321, "Mail", plat::desk::mainDisplay(), {{100, 50}, {300, 200}}, 0, 1.0,
                                          true);
  ASSERT_NE(n, 0u);
  tickAt(at(1500));  // within the poll interval
  EXPECT_TRUE(linesOf("windows").empty());
  // The last poll was at 1000 ms, so this is the first tick more than 1 s after it.
  tickAt(at(2001));
  auto windows = linesOf("windows");
  ASSERT_EQ(windows.size(), 1u);
  const plat::Array& list = *windows[0].at("windows").asArray();
  EXPECT_NE(std::find(list.begin(), list.end(), plat::Value("Mail|0|100,50,300,200|1.0")), list.end());
  // The poll runs again here, as 1001 ms have passed, but finds the list it wrote last.
  tickAt(at(3002));
  EXPECT_EQ(linesOf("windows").size(), 1u) << "unchanged: nothing new";
}

TEST_F(Monitor, AMonitorNeverRunCreatesItsFileAndWritesNothing) {
  make();
  // Waiting for the output to drain first makes the empty file below mean that nothing was
  // written, not that a line was still on its way.
  EXPECT_TRUE(mon_->output().drain(5.0));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "monitor.jsonl"));
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace pelio::test
