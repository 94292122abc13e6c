// The soak-control self-test: stop's control of a pending start, without
// any capture.

#include <mutex>
#include <optional>
#include <string>

#include "agent/flag.h"
#include "diagnostics/soak_core.h"

namespace pelio {

namespace {

// The test's events reach the file whichever way it ends, since the process
// exits right after it.
class DrainOnExit {
 public:
  explicit DrainOnExit(const Soak& soak) : soak_(soak) {}
  ~DrainOnExit() { soak_.eventLog().drain(kSelfTestDrainSeconds); }
  DrainOnExit(const DrainOnExit&) = delete;
  DrainOnExit& operator=(const DrainOnExit&) = delete;

 private:
  const Soak& soak_;
};

// The body of whileLive must not run on an abandoned attempt, and the call
// must end with its abandonment error instead.
bool refusesWhileAbandoned(CaptureStartAttempt& attempt) {
  bool ran = false;
  try {
    attempt.whileLive([&ran] { ran = true; });
  } catch (...) {
    return !ran;
  }
  return false;
}

}  // namespace

SoakControlResult Soak::selfTestControl() {
  SoakControlResult result;
  Soak soak;
  DrainOnExit drain(soak);
  auto attempt = std::make_shared<CaptureStartAttempt>();
  Flag lateStartStopped;
  {
    // A start in progress, as startStream leaves it: no timer, no stream,
    // no start task.
    std::lock_guard g(soak.core_->stateLock);
    soak.core_->active = true;
    soak.core_->startAttempt = attempt;
  }
  soak.stop(kSoakSelfTestReason);

  if (soak.active()) {
    result.failure = "check 1 failed (still active after stop)";
    return result;
  }
  result.checksPassed = 1;
  if (!attempt->isAbandoned()) {
    result.failure = "check 2 failed (the pending start was not abandoned)";
    return result;
  }
  result.checksPassed = 2;
  if (!refusesWhileAbandoned(*attempt)) {
    result.failure = "the abandoned start still ran a whileLive body";
    return result;
  }
  // A late start completion on the abandoned attempt must stop its stream.
  attempt->started(std::nullopt, [](const std::string&) {}, [&lateStartStopped] { lateStartStopped.set(); });
  if (!lateStartStopped.isSet()) {
    result.failure = "check 3 failed (a late start completion did not stop its stream)";
    return result;
  }
  result.checksPassed = 3;
  return result;
}

}  // namespace pelio
