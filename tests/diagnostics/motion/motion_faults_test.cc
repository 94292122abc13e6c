// The helper stand-in's faults, set as knobs of the test's desktop before
// MotionApp launches it (the helper reads them from the desktop it
// inherits), and what MotionApp makes of each: tables of the readiness
// faults, the stop faults and the faults in what the helper writes.

#include <signal.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "diagnostics/motion_app.h"
#include "diagnostics/ps_shared.h"
#include "peers/motion/motion_faults.h"
#include "peers/motion/motion_helper.h"
#include "platform/core/knob.h"
#include "platform/desktop/cursor.h"
#include "tests/diagnostics/motion/motion_test_support.h"
#include "tests/support/test_time.h"

namespace pelio::test {
namespace {

using Knobs = std::vector<std::pair<std::string, std::string>>;

class MotionFaultWorld : public MotionWorld {
 protected:
  // The helper on a fresh display (display_) at 2 px/pt, launched with
  // these knobs set.
  std::unique_ptr<MotionApp> startWith(const Knobs& knobs) {
    for (const auto& [name, value] : knobs) plat::knob::set(name, value);
    display_ = addDisplay(2);
    return startHelper(display_);
  }

  plat::desk::DisplayId display_ = 0;
};

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// Readiness: what waitReady says, how long it took, and how the helper is after.
struct ReadyCase {
  std::string name;
  Knobs knobs;
  double timeout;
  bool ready;
  double minSeconds;
  double maxSeconds;
  std::optional<int> exitCode;  // none: still running
};

// gtest prints a case by its name rather than as bytes.
void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

class MotionReadyFaults : public MotionFaultWorld, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(MotionReadyFaults, WaitReady) {
  const ReadyCase& c = GetParam();
  auto app = startWith(c.knobs);
  ASSERT_TRUE(app);
  const auto start = SteadyClock::now();
  EXPECT_EQ(app->waitReady(c.timeout), c.ready);
  EXPECT_GE(secondsSince(start), c.minSeconds);
  EXPECT_LT(secondsSince(start), c.maxSeconds);
  if (c.exitCode) {
    auto status = app->waitExit(kPatience);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, *c.exitCode);
  } else {
    EXPECT_TRUE(app->isRunning());
  }
}

// The upper bounds only say "well before the timeout" (10 s), with room
// for a loaded machine's process start.
INSTANTIATE_TEST_SUITE_P(Table, MotionReadyFaults,
                         ::testing::Values(ReadyCase{"none", {}, 10, true, 0, 8, std::nullopt},
                                           ReadyCase{"never", {{peers::kReadyKnob, "never"}}, 1, false, 1, 8,
                                                     std::nullopt},
                                           ReadyCase{"delay", {{peers::kReadyKnob, "delay:400"}}, 10, true, 0.4, 8,
                                                     std::nullopt},
                                           ReadyCase{"word2", {{peers::kReadyKnob, "2"}}, 10, false, 0, 8,
                                                     std::nullopt},
                                           ReadyCase{"exitBeforeReady", {{peers::kExitBeforeReadyKnob, "7"}}, 10,
                                                     false, 0, 8, 7}),
                         caseName<ReadyCase>);

// Stopping: how long stop() blocks, and what is left of the helper.
struct StopCase {
  std::string name;
  Knobs knobs;
  bool quitsOnItsOwn;       // within the 2 s stop() gives it
  bool endsAfterStop;       // SIGTERM, when it did not quit, ends it
  std::vector<std::string> logLines;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class MotionStopFaults : public MotionFaultWorld, public ::testing::WithParamInterface<StopCase> {};

TEST_P(MotionStopFaults, Stop) {
  const StopCase& c = GetParam();
  auto app = startWith(c.knobs);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->waitReady());
  const auto start = SteadyClock::now();
  app->stop();
  if (c.quitsOnItsOwn) EXPECT_LT(secondsSince(start), kMotionStopSeconds);
  else EXPECT_GE(secondsSince(start), kMotionStopSeconds);
  if (c.endsAfterStop) {
    EXPECT_TRUE(app->waitExit(kPatience));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(app->isRunning());
    // Letting go kills and reaps what SIGTERM did not end.
    const pid_t pid = app->pid();
    app.reset();
    EXPECT_NE(::kill(pid, 0), 0);
  }
  const std::string log = helperLog();
  for (const auto& line : c.logLines) EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
}

const std::string kByTerm = std::string(peers::kQuitBySignal) + std::to_string(SIGTERM);

INSTANTIATE_TEST_SUITE_P(
    Table, MotionStopFaults,
    ::testing::Values(StopCase{"none", {}, true, true, {peers::kQuitByControl}},
                      StopCase{"ignoreQuit", {{peers::kIgnoreQuitKnob, "1"}}, false, true,
                               {peers::kIgnoringQuit, kByTerm}},
                      StopCase{"ignoreQuitAndTerm",
                               {{peers::kIgnoreQuitKnob, "1"}, {peers::kIgnoreTermKnob, "1"}},
                               false,
                               false,
                               {peers::kIgnoringQuit, peers::kIgnoringTerm}}),
    caseName<StopCase>);

// What the helper writes under a fault, once it has had a while in the
// given control state.
struct WriteCase {
  std::string name;
  Knobs knobs;
  uint32_t control;
  std::function<void(PSShared&, plat::desk::DisplayId)> check;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class MotionWriteFaults : public MotionFaultWorld, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(MotionWriteFaults, WhatTheHelperWrites) {
  const WriteCase& c = GetParam();
  auto app = startWith(c.knobs);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->waitReady());
  app->setControl(c.control);
  c.check(*app->shm(), display_);
}

bool framesDrawn(PSShared& shm, uint64_t at) {
  return eventually([&] { return loadFrameCount(shm) >= at; }, kPatience);
}

// The cursor sizes seen while the helper sets 6 shapes, from its first one
// on (before it, the cursor is the system's arrow).
std::set<double> cursorSizesSeen(PSShared& shm) {
  std::set<double> sizes;
  eventually([&] { return loadCursorSetCount(shm) >= 1; }, kPatience);
  const uint32_t from = loadCursorSetCount(shm);
  eventually(
      [&] {
        if (auto cursor = plat::desk::currentCursor()) sizes.insert(cursor->sizePt().width);
        return loadCursorSetCount(shm) >= from + 6;
      },
      kPatience);
  return sizes;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MotionWriteFaults,
    ::testing::Values(
        WriteCase{"startCounter", {{peers::kStartCounterKnob, "1000"}}, kPSControlMove,
                  [](PSShared& shm, plat::desk::DisplayId display) {
                    ASSERT_TRUE(framesDrawn(shm, 1005));
                    EXPECT_TRUE(readFrameRecord(shm, 1000));
                    EXPECT_FALSE(readFrameRecord(shm, 999));
                    auto codes = readCodes(display);
                    ASSERT_TRUE(codes);
                    EXPECT_GE(codes->small, 1000);
                  }},
        WriteCase{"jump", {{peers::kJumpKnob, "50"}}, kPSControlMove,
                  [](PSShared& shm, plat::desk::DisplayId) {
                    ASSERT_TRUE(framesDrawn(shm, 55));
                    EXPECT_TRUE(readFrameRecord(shm, 1));
                    for (uint64_t c = 2; c <= 51; ++c) ASSERT_FALSE(readFrameRecord(shm, c)) << c;
                    EXPECT_TRUE(readFrameRecord(shm, 52));
                    EXPECT_TRUE(readFrameRecord(shm, 53));
                  }},
        WriteCase{"badSlot", {{peers::kBadSlotKnob, "1"}}, kPSControlMove,
                  [](PSShared& shm, plat::desk::DisplayId) {
                    ASSERT_TRUE(framesDrawn(shm, 10));
                    const uint64_t f = loadFrameCount(shm);
                    for (uint64_t c = 1; c <= f; ++c) ASSERT_FALSE(readFrameRecord(shm, c)) << c;
                    EXPECT_EQ(motionCSVText(shm, f), kMotionCSVHeader);
                  }},
        WriteCase{"vsyncStall", {{peers::kVsyncStallKnob, "1"}}, kPSControlMove,
                  [](PSShared& shm, plat::desk::DisplayId) {
                    ASSERT_TRUE(framesDrawn(shm, 10));
                    EXPECT_EQ(loadVsyncCount(shm), 0u);
                    EXPECT_EQ(vsyncCSVText(shm, 0, true), kVsyncCSVHeader);
                  }},
        WriteCase{"twoShapes", {}, kPSControlCursor,
                  [](PSShared& shm, plat::desk::DisplayId) { EXPECT_EQ(cursorSizesSeen(shm).size(), 2u); }},
        WriteCase{"sameShape", {{peers::kSameShapeKnob, "1"}}, kPSControlCursor,
                  [](PSShared& shm, plat::desk::DisplayId) {
                    const int32_t seed = plat::desk::cursorSeed();
                    EXPECT_EQ(cursorSizesSeen(shm).size(), 1u);
                    // Each set counts at the window server too, same image or not.
                    EXPECT_GE(plat::desk::cursorSeed() - seed, 6);
                  }},
        WriteCase{"geometryNaN", {{peers::kGeometryKnob, "nan"}}, kPSControlIdle,
                  [](PSShared& shm, plat::desk::DisplayId) {
                    const PSGeometry g = loadGeometry(shm);
                    EXPECT_TRUE(std::isnan(g.widthPt));
                    EXPECT_TRUE(std::isnan(g.heightPt));
                    EXPECT_TRUE(std::isnan(g.scale));
                  }}),
    caseName<WriteCase>);

}  // namespace
}  // namespace pelio::test
