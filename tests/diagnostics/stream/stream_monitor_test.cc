// The capture monitor inside a stream run: a capture that drops to half
// rate during motion (cap.halfRate, set once the motion phase is under
// way) is switched, recovered by the recovery actions or left unrecovered
// and retried; without actions the pipeline's half-rate guard fires; and
// periodic restarts alternate their mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "agent/json_output.h"
#include "platform/core/knob.h"
#include "tests/diagnostics/stream/stream_fixture.h"

namespace pelio::test {
namespace {

class StreamMonitor : public StreamE2ETest {
 protected:
  // Motion long enough for an episode, its recovery and a look after it.
  // The monitor watches capture, so nothing is encoded: the helper keeps
  // its 120 commits a second even when the machine is busy.
  plat::Dict monitoredRun(double motionSeconds) const {
    plat::Dict args = shortRun();
    args["noLink"] = true;
    args["encode"] = false;
    args["monitor"] = true;
    args["motionSeconds"] = motionSeconds;
    args["warmupSeconds"] = 1.0;
    args["actionTimeout"] = 0.5;
    return args;
  }

  // Classification needs the helper's 120 commits a second and capture
  // keeping up with them, which the thread checker's slowdown rules out.
  static bool tooSlowToClassify() { return slow() > 1; }

  // The knob once capture runs and the helper is moving: half a second
  // into the motion phase.
  void setDuringMotion(const std::string& key, const std::string& value) {
    ASSERT_TRUE(agent_.waitForLog("capture start ready display=", wait(30)));
    std::this_thread::sleep_for(std::chrono::duration<double>(wait(1.5)));
    plat::knob::set(key, value);
  }

  static const plat::Value* firstEvent(const plat::Value& r, const std::string& name) {
    for (const plat::Value& e : arrayAt(r, "monitorEvents"))
      if (textAt(e, "event") == name) return &e;
    return nullptr;
  }

  std::vector<plat::Value> monitorLines(const std::string& event) const {
    std::vector<plat::Value> out;
    for (const plat::Value& line : jsonLines(runDir() / "monitor.jsonl"))
      if (textAt(line, "event") == event) out.push_back(line);
    return out;
  }
};

TEST_F(StreamMonitor, AHalfRateEpisodeIsRecoveredByARestart) {
  if (tooSlowToClassify()) GTEST_SKIP() << "capture under the thread checker is too slow to classify";
  // Each action is given time for the monitor to see full rate again
  // (several ticks) before the next one begins.
  plat::Dict args = monitoredRun(7);
  args["recover"] = plat::Array{"bogus", "update", "restart"};
  args["actionTimeout"] = 1.5;
  runStream(args);
  setDuringMotion("cap.halfRate", "restart:50");
  const plat::Value r = result();
  ASSERT_TRUE(r.isDict()) << "no result file";
  ASSERT_EQ(r.find("error"), nullptr) << jsonString(r);
  const std::vector<std::string> kinds = eventKinds(r);
  auto sw = std::find(kinds.begin(), kinds.end(), "switch");
  ASSERT_NE(sw, kinds.end()) << jsonString(r);
  ASSERT_NE(std::find(sw, kinds.end(), "full-again"), kinds.end()) << jsonString(r);
  const plat::Value* full = firstEvent(r, "full-again");
  EXPECT_EQ(textAt(*full, "recoveredBy"), "restart") << jsonString(*full);
  // The unknown name was tried first and recorded as such.
  const plat::Array& actions = arrayAt(*full, "actions");
  ASSERT_FALSE(actions.empty()) << jsonString(*full);
  EXPECT_EQ(textAt(actions[0], "action"), "bogus");
  EXPECT_EQ(textAt(actions[0], "error"), "unknown action");
  EXPECT_FALSE(guardEnabled(r)) << "recovery actions turn the pipeline's guard off";
  expectNothingLeft();
}

TEST_F(StreamMonitor, AnEpisodeNoActionCuresIsUnrecoveredThenRetried) {
  if (tooSlowToClassify()) GTEST_SKIP() << "capture under the thread checker is too slow to classify";
  plat::Dict args = monitoredRun(6);
  args["recover"] = plat::Array{"update"};
  args["retryAfter"] = 0.5;
  runStream(args);
  setDuringMotion("cap.halfRate", "none");
  const plat::Value r = result();
  ASSERT_TRUE(r.isDict()) << "no result file";
  ASSERT_EQ(r.find("error"), nullptr) << jsonString(r);
  const std::vector<std::string> kinds = eventKinds(r);
  ASSERT_NE(std::find(kinds.begin(), kinds.end(), "unrecovered"), kinds.end()) << jsonString(r);
  EXPECT_EQ(std::find(kinds.begin(), kinds.end(), "full-again"), kinds.end()) << jsonString(r);
  // In the monitor's file the retry follows the sequence that gave up.
  std::vector<std::string> order;
  for (const plat::Value& line : jsonLines(runDir() / "monitor.jsonl"))
    if (textAt(line, "event") == "unrecovered" || textAt(line, "event") == "retry") order.push_back(textAt(line, "event"));
  ASSERT_GE(order.size(), 2u) << "no retry after the sequence gave up";
  EXPECT_EQ(order[0], "unrecovered");
  EXPECT_EQ(order[1], "retry");
  expectNothingLeft();
}

// The guard needs only 16 samples to decide, so right at an episode's
// onset the 200 ms before its decision still hold full-rate frames. Its
// latency test holds it back here (arrival − display stays below 5 ms)
// until the capture's display times move 10 ms earlier, half a second into
// the episode: the decision then comes in the middle of half-rate capture.
TEST_F(StreamMonitor, WithoutActionsTheGuardFiresAndCaptureIsFullAgain) {
  if (tooSlowToClassify()) GTEST_SKIP() << "capture under the thread checker is too slow to classify";
  plat::Dict args = monitoredRun(6);
  args["guardLateMs"] = 5.0;
  runStream(args);
  setDuringMotion("cap.halfRate", "restart:50");
  std::this_thread::sleep_for(std::chrono::duration<double>(wait(0.6)));
  plat::knob::set("cap.lagMs", "10");
  const plat::Value r = result();
  ASSERT_TRUE(r.isDict()) << "no result file";
  ASSERT_EQ(r.find("error"), nullptr) << jsonString(r);
  const plat::Value* fired = firstEvent(r, "guard-fired");
  ASSERT_NE(fired, nullptr) << jsonString(r);
  EXPECT_EQ(fired->find("contentWasHalf")->asBool(), true) << jsonString(*fired);
  EXPECT_EQ(fired->find("fullAfter")->asBool(), true) << jsonString(*fired);
  EXPECT_FALSE(arrayAt(r, "halfRateGuardEvents").empty());
  EXPECT_TRUE(guardEnabled(r));
  expectNothingLeft();
}

TEST_F(StreamMonitor, PeriodicRestartsAlternateTheirMode) {
  plat::Dict args = monitoredRun(4);
  args["restartEvery"] = 1.0;
  args["restartMode"] = "alternate";
  runStream(args);
  const plat::Value r = result();
  ASSERT_TRUE(r.isDict()) << "no result file";
  ASSERT_EQ(r.find("error"), nullptr) << jsonString(r);
  const std::vector<plat::Value> results = monitorLines("periodic-restart-result");
  ASSERT_GE(results.size(), 2u) << "periodic restarts reported";
  // On a slow machine a restart may still run when the next is due: that
  // one is skipped and says so; at least one must have gone through.
  size_t clean = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(textAt(results[i], "mode"), i % 2 == 0 ? "restart" : "restart-bbm") << jsonString(results[i]);
    if (results[i].find("error") == nullptr) {
      ++clean;
    } else {
      EXPECT_EQ(textAt(results[i], "error"), "restart already in progress") << jsonString(results[i]);
    }
  }
  EXPECT_GE(clean, 1u);
  expectNothingLeft();
}

}  // namespace
}  // namespace pelio::test
