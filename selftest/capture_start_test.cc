#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/flag.h"
#include "agent/log.h"
#include "agent/time_base.h"
#include "platform/core/error.h"
#include "platform/runtime/main_loop.h"
#include "platform/runtime/task.h"
#include "selftest/self_test_end.h"
#include "selftest/self_test_text.h"
#include "selftest/self_tests.h"
#include "stream/capture_start_attempt.h"
#include "stream/capture_start_failure.h"
#include "stream/stream_link.h"

namespace pelio {

namespace {

constexpr double kWaitSeconds = 0.2;
constexpr double kCaseLimitSeconds = 1;
constexpr double kLateStartSeconds = 0.5;
// The late completion comes 0.5 s after its start, 0.3 s after the wait
// gave up; on a loaded machine its task may start late, so the test looks
// for its stop for up to 2 s more before calling it lost.
constexpr double kLateSettleSeconds = 0.6;
constexpr double kLateGraceSeconds = 2;
constexpr char kInjectedError[] = "injected error";

// How the scripted start operation completes the attempt.
enum class Start { never, late, atOnce, failsAtOnce };

struct ScriptedCase {
  std::string_view name;
  Start start;
  bool cancelled;
  bool ready;
  bool allowReadyBeforeCompletion;
  bool waitReturns;  // the wait must return normally (else it must fail)
  std::vector<std::string_view> mustContain;
  std::vector<std::string_view> mustNotContain;
};

const std::vector<ScriptedCase>& scriptedCases() {
  static const std::vector<ScriptedCase> cases = {
      {"never", Start::never, false, true, false, false, {"may be waiting", "click Allow"}, {}},
      {"late", Start::late, false, true, false, false, {"may be waiting", "click Allow"}, {}},
      {"no-frame", Start::atOnce, false, false, false, false, {"SCStream started"}, {"confirmation"}},
      {"cancel", Start::atOnce, true, true, false, false, {}, {}},
      {"success", Start::atOnce, false, true, false, true, {}, {}},
      // The recorded failure itself, not a time-out text in its place.
      {"error", Start::failsAtOnce, false, true, false, false, {kInjectedError}, {}},
      {"frames-first", Start::never, false, true, true, true, {}, {}},
  };
  return cases;
}

// The stream start's completion as the real start reports it, with a stage
// callback that ignores its text and a stop callback that sets `stopped`.
void reportStart(CaptureStartAttempt& attempt, const std::optional<plat::Error>& error, Flag& stopped) {
  attempt.started(error, [](const std::string&) {}, [&stopped] { stopped.set(); });
}

void startOperation(const ScriptedCase& c, const std::shared_ptr<CaptureStartAttempt>& attempt,
                    const std::shared_ptr<Flag>& stopped) {
  if (c.start == Start::never) return;
  plat::rt::Task::detach([start = c.start, attempt, stopped] {
    if (start == Start::late) sleepSeconds(kLateStartSeconds);
    std::optional<plat::Error> error;
    if (start == Start::failsAtOnce) error = plat::Error{"CaptureStartFailure", 0, kInjectedError};
    reportStart(*attempt, error, *stopped);
  });
}

// The wait's error text, or nullopt when it returned normally.
std::optional<std::string> waitOutcome(const ScriptedCase& c, CaptureStartAttempt& attempt) {
  try {
    attempt.wait(kWaitSeconds, [&c] { return c.cancelled; }, [&c] { return c.ready; }, "capture start",
                 c.allowReadyBeforeCompletion);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

void judgeText(const ScriptedCase& c, const std::string& text) {
  const std::string prefix = "capture start selftest: case " + std::string(c.name) + " error ";
  for (std::string_view phrase : c.mustContain) {
    require(text.find(phrase) != std::string::npos, prefix + "lacks \"" + std::string(phrase) + "\": " + text);
  }
  for (std::string_view phrase : c.mustNotContain) {
    require(text.find(phrase) == std::string::npos, prefix + "mentions \"" + std::string(phrase) + "\": " + text);
  }
}

// The late completion must find the attempt abandoned and stop its stream.
void judgeLateCompletion(CaptureStartAttempt& attempt, const Flag& stopped) {
  const uint64_t from = now();
  sleepSeconds(kLateSettleSeconds);
  const uint64_t deadline = now() + secondsToTicks(kLateGraceSeconds);
  while (!stopped.isSet() && now() < deadline) sleepSeconds(0.01);
  log("capture start selftest: late completion stopped " + std::string(stopped.isSet() ? "" : "not ") + "after " +
      fixedDecimals(ticksToNs(now() - from) / 1e6, 1) + " ms (settle 600 ms, limit 2600 ms)");
  require(attempt.isAbandoned(), "capture start selftest: case late attempt not abandoned after its time-out");
  require(stopped.isSet(), "capture start selftest: case late completion was not ignored and stopped");
}

void runScriptedCase(const ScriptedCase& c) {
  log("capture start selftest case: " + std::string(c.name));
  auto attempt = std::make_shared<CaptureStartAttempt>();
  auto stopped = std::make_shared<Flag>();
  const uint64_t t0 = now();
  startOperation(c, attempt, stopped);
  const std::optional<std::string> error = waitOutcome(c, *attempt);
  const double elapsedMs = ticksToNs(now() - t0) / 1e6;
  log("capture start selftest: case " + std::string(c.name) + " took " + fixedDecimals(elapsedMs, 1) +
      " ms (limit 1000 ms)");

  const std::string name(c.name);
  if (c.waitReturns) {
    require(!error, "capture start selftest: case " + name + " failed: " + error.value_or(""));
  } else {
    require(error.has_value(), "capture start selftest: case " + name + " succeeded");
    judgeText(c, *error);
  }
  require(elapsedMs < kCaseLimitSeconds * 1000,
          "capture start selftest: case " + name + " took " + fixedDecimals(elapsedMs, 1) + " ms");
  if (c.start == Start::late) judgeLateCompletion(*attempt, *stopped);
}

// The complete striped frame: readiness counts only frames all of whose
// stripes went out.
struct DeliveryStep {
  uint32_t frame;
  int64_t stripe;
  bool ageProgress;  // set the progress mark 20 s into the past first
  enum class Expect { firstFrameClear, firstFrameSet, progressStale, progressFresh } expect;
  std::string_view why;
};

const std::vector<DeliveryStep>& deliverySteps() {
  using E = DeliveryStep::Expect;
  static const std::vector<DeliveryStep> steps = {
      {1, 0, false, E::firstFrameClear, "half a frame set the first-frame flag"},
      {2, 1, false, E::firstFrameClear, "stripes of different frames added up"},
      {1, 1, false, E::firstFrameSet, "a complete frame did not set the first-frame flag"},
      {3, 0, true, E::progressStale, "half a frame counted as progress"},
      {3, 1, false, E::progressFresh, "a complete frame did not mark progress"},
  };
  return steps;
}

bool deliveryStepHolds(StreamLink& link, const DeliveryStep& step) {
  using E = DeliveryStep::Expect;
  if (step.ageProgress) {
    const uint64_t t = now();
    const uint64_t age = secondsToTicks(20);
    link.progress().mark(t > age ? t - age : 0);
  }
  link.delivered(step.frame, step.stripe, 2, std::nullopt);
  switch (step.expect) {
    case E::firstFrameClear: return !link.firstFrameDelivered().isSet();
    case E::firstFrameSet: return link.firstFrameDelivered().isSet();
    case E::progressStale: return link.progress().stale(15);
    case E::progressFresh: return !link.progress().stale(15);
  }
  return false;
}

void runStripedFrameCase() {
  auto link = std::make_shared<StreamLink>();
  int step = 0;
  for (const DeliveryStep& s : deliverySteps()) {
    ++step;
    bool holds = false;
    // On the queue that owns the link's delivery state.
    link->wq().sync([&] { holds = deliveryStepHolds(*link, s); });
    require(holds, "capture start selftest: complete striped frame step " + std::to_string(step) + ": " +
                       std::string(s.why));
  }
}

void runCases() {
  for (const ScriptedCase& c : scriptedCases()) runScriptedCase(c);
  runStripedFrameCase();
  sayLine(
      "capture start selftest: 8 cases passed (never, late, no first frame, withdrawal, success, error, frames "
      "before completion, complete striped frame)");
  endSelfTest(0);
}

}  // namespace

void selfTestCaptureStart() {
  plat::rt::Task::detach([] { runGuarded("capture start selftest", runCases); });
  plat::rt::MainLoop::run();
  failSelfTest("capture start selftest: the main run loop returned");
}

}  // namespace pelio
