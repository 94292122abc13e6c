// The display-link recorder against links the test drives (manual links
// stepped refresh by refresh) and against the link's own thread.

#include "diagnostics/cv_link_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent/time_base.h"
#include "platform/core/knob.h"
#include "platform/desktop/display_link.h"
#include "platform/desktop/displays.h"
#include "tests/support/test_time.h"

namespace pelio {
namespace {

namespace desk = plat::desk;

class CVLinkRecorderTest : public testing::Test {
 protected:
  void TearDown() override { plat::knob::clearAll(); }

  // The built-in display's refresh period in host ns (120 Hz).
  static uint64_t periodNs() { return hostNs(desk::refreshGrid(desk::mainDisplay())->periodTicks); }

  static std::unique_ptr<CVLinkRecorder> manual() {
    plat::knob::set("desk.link.manual", "1");
    return CVLinkRecorder::create(desk::mainDisplay());
  }
};

TEST_F(CVLinkRecorderTest, EveryRefreshIsOneEntryUntilTheNextDrain) {
  std::unique_ptr<CVLinkRecorder> rec = manual();
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->drain().empty());

  plat::knob::set("desk.link.lagUs", "500");
  const uint64_t before = hostNs(now());
  for (int i = 0; i < 3; ++i) rec->link().step();
  const uint64_t after = hostNs(now());

  std::vector<CVLinkRecorder::Tick> ticks = rec->drain();
  ASSERT_EQ(ticks.size(), 3u);
  for (size_t i = 0; i < ticks.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const CVLinkRecorder::Tick& t = ticks[i];
    EXPECT_GE(t.cb, before);
    EXPECT_LE(t.cb, after);
    if (i > 0) {
      EXPECT_GE(t.cb, ticks[i - 1].cb) << "in arrival order";
    }
    // now: the latest refresh, at or before the callback; out: the next
    // refresh plus the link's lag.
    EXPECT_LE(t.now, t.cb);
    EXPECT_GT(t.now + periodNs() + 1, t.cb);
    EXPECT_NEAR(double(t.out - t.now), double(periodNs() + 500'000), 1.0);
  }
  EXPECT_TRUE(rec->drain().empty()) << "two drains without a refresh between";

  rec->link().step();
  EXPECT_EQ(rec->drain().size(), 1u);
}

TEST_F(CVLinkRecorderTest, AfterStopNothingIsAddedAndEarlierEntriesRemain) {
  std::unique_ptr<CVLinkRecorder> rec = manual();
  ASSERT_NE(rec, nullptr);
  rec->link().step();
  rec->link().step();
  rec->stop();
  rec->link().step();
  EXPECT_EQ(rec->drain().size(), 2u);
  rec->link().step();
  EXPECT_TRUE(rec->drain().empty());
  rec->stop();  // again: nothing more to stop
}

TEST_F(CVLinkRecorderTest, PeriodsFromTheLink) {
  std::unique_ptr<CVLinkRecorder> rec = manual();
  ASSERT_NE(rec, nullptr);
  EXPECT_NEAR(rec->nominalPeriodMs(), 1000.0 / 120, 1e-9);
  EXPECT_NEAR(rec->actualPeriodMs(), 1000.0 / 120, 1e-6) << "nominal until measured";
  plat::knob::set("desk.link.actualPeriod", "0.0125");
  EXPECT_DOUBLE_EQ(rec->actualPeriodMs(), 12.5);
  plat::knob::set("desk.link.timescaleZero", "1");
  EXPECT_EQ(rec->nominalPeriodMs(), 0.0);
  EXPECT_EQ(nominalPeriodMs(rec->link()), std::nullopt);
}

TEST_F(CVLinkRecorderTest, NoLinkNoRecorder) {
  plat::knob::set("desk.link.create", "-6661", 1);
  EXPECT_EQ(CVLinkRecorder::create(desk::mainDisplay()), nullptr);
  EXPECT_EQ(CVLinkRecorder::create(424242), nullptr) << "an id that is no display";
  EXPECT_NE(CVLinkRecorder::create(desk::mainDisplay()), nullptr);
}

// The link's own thread at 120 Hz: entries come at the refreshes, one
// period apart except where the link misses one. Counts only, no timing
// bounds: the machine is shared.
TEST_F(CVLinkRecorderTest, TheLinksThreadRecordsEveryRefreshItDelivers) {
  plat::knob::set("desk.link.missEvery", "3");
  std::unique_ptr<CVLinkRecorder> rec = CVLinkRecorder::create(desk::mainDisplay());
  ASSERT_NE(rec, nullptr);
  std::vector<CVLinkRecorder::Tick> ticks;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& t : rec->drain()) ticks.push_back(t);
        return ticks.size() >= 8;
      },
      10.0));
  rec->stop();
  for (const auto& t : rec->drain()) ticks.push_back(t);
  bool skipped = false;
  for (size_t i = 1; i < ticks.size(); ++i) {
    const uint64_t step = ticks[i].now - ticks[i - 1].now;
    // One period, or more where the link missed refreshes (every third
    // here, or a busy machine); never the same refresh twice.
    EXPECT_GE(step + 1, periodNs()) << "entry " << i;
    skipped = skipped || step > periodNs() * 3 / 2;
  }
  EXPECT_TRUE(skipped) << "every third refresh is missed";
}

// The display links' threads of this process, by their kernel name: other
// threads (queue workers, a sanitizer's own) come and go on their own.
int linkThreadCount() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm") >> std::ws, name);
    if (name == desk::kLinkThreadName) ++n;
  }
  return n;
}

// Dropping a recorder while its link calls stops the link first: no
// callback runs into a recorder that is gone (the sanitizer builds watch),
// and no link thread is left behind.
TEST_F(CVLinkRecorderTest, DiscardingTheRecorderStopsItsLink) {
  const int before = linkThreadCount();
  for (int round = 0; round < 5; ++round) {
    std::unique_ptr<CVLinkRecorder> rec = CVLinkRecorder::create(desk::mainDisplay());
    ASSERT_NE(rec, nullptr);
    ASSERT_TRUE(test::eventually([&] { return !rec->drain().empty(); }, 10.0));
    EXPECT_TRUE(rec->link().isRunning());
    EXPECT_EQ(linkThreadCount(), before + 1);
    rec.reset();
    EXPECT_EQ(linkThreadCount(), before) << "the link's thread ended with the recorder";
  }
}

}  // namespace
}  // namespace pelio
