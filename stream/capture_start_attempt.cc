/*
 * Bridges a completion handler on one thread and a task blocked on another by polling shared
 * state, not by signalling. Completions store their outcome in result_ under lock_, and the wait
 * loop copies it out on each pass. Giving up sets abandoned_, which nothing here clears, so each
 * start or stop needs a fresh attempt.
 */
#include "stream/capture_start_attempt.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/time_base.h"
#include "platform/runtime/task.h"
#include "stream/capture_start_failure.h"

namespace pelio {
namespace {

// The task's sleep ends at once in a cancelled task; the wait still keeps its
// pace then instead of spinning until its deadline (the caller's `cancelled`
// decides whether it gives up).
void keepPace(double seconds) {
  sleepSeconds(seconds);
  if (plat::rt::Task::isCancelled()) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

void CaptureStartAttempt::whileLive(const std::function<void()>& body) {
  std::lock_guard g(lock_);
  if (abandoned_) throw CaptureStartFailure(std::string(kAttemptAbandoned));
  // The mutex is not recursive, so a body that calls back into this attempt, even through a
  // completion run synchronously, would deadlock.
  body();
}

void CaptureStartAttempt::complete(std::exception_ptr error) {
  std::lock_guard g(lock_);
  // Storing a null pointer still engages the optional, which keeps success distinct from no answer
  // yet.
  if (!abandoned_) result_ = std::move(error);
}

void CaptureStartAttempt::started(const std::optional<plat::Error>& error,
                                  const std::function<void(const std::string&)>& stage,
                                  const std::function<void()>& stop) {
  bool late;
  {
    std::lock_guard g(lock_);
    // Read under the same lock as the store below, so abandon() cannot slip between the decision
    // and the record.
    late = abandoned_;
    if (!late) result_ = error ? std::make_exception_ptr(PlatformFailure(*error)) : std::exception_ptr();
  }
  if (late) {
    if (stage) stage(std::string(kStageLateStart));
    if (stop) stop();
    return;
  }
  if (stage) stage(error ? std::string(kStageStartFailed) + error->description() : std::string(kStageStarted));
}

void CaptureStartAttempt::abandon() {
  std::lock_guard g(lock_);
  abandoned_ = true;
}

bool CaptureStartAttempt::isAbandoned() const {
  std::lock_guard g(lock_);
  return abandoned_;
}

void CaptureStartAttempt::wait(double seconds, const std::function<bool()>& cancelled,
                               const std::function<bool()>& ready, const std::string& operation,
                               bool allowReadyBeforeCompletion) {
  const uint64_t deadline = now() + secondsToTicks(std::max(seconds, 0.0));
  auto isReady = [&] { return !ready || ready(); };
  bool started = false;
  for (;;) {
    // Checked ahead of the result, so cancellation wins even over a success already recorded.
    if (cancelled && cancelled()) {
      abandon();
      throw CaptureStartFailure(std::string(kAttemptCancelled));
    }
    std::optional<std::exception_ptr> result;
    {
      std::lock_guard g(lock_);
      result = result_;
    }
    if (!result) {
      if (allowReadyBeforeCompletion && isReady()) return;
    } else if (*result) {
      std::rethrow_exception(*result);
    } else {
      started = true;
      if (isReady()) return;
    }
    // Tested after the look, and the sleep is not shortened to fit: with 0.05 s, looks fall near
    // 0, 20, 40 and 60 ms, and the last can still succeed.
    if (now() >= deadline) break;
    keepPace(kAttemptPollSeconds);
  }
  abandon();
  if (operation != "capture start") throw CaptureStartFailure(operation + " timed out");
  throw CaptureStartFailure(std::string(started ? kAttemptNoFrame : kAttemptNoStart));
}

}  // namespace pelio
