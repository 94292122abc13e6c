#include "agent/exit.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "agent/log.h"
#include "platform/runtime/exit.h"
#include "platform/runtime/promise.h"

namespace pelio {

namespace {

// Set once by the entry, read by whichever thread exits. The process ends
// through _exit, so these are never destroyed while an exit reads them.
std::mutex stepsLock;
ExitSteps installedSteps;  // guarded by stepsLock

ExitSteps currentSteps() {
  std::lock_guard g(stepsLock);
  return installedSteps;
}

using Clock = std::chrono::steady_clock;

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

double secondsUntil(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// On a thread of its own, so that a retirement that overruns its bound
// costs the caller kRetireSeconds and no more; the thread is abandoned then.
void retire(const ExitSteps& steps) {
  if (!steps.retireLiveDisplay) return;
  plat::rt::Latch done;
  try {
    std::thread([step = steps.retireLiveDisplay, done] {
      step();
      done.countDown();
    }).detach();
  } catch (const std::system_error&) {
    steps.retireLiveDisplay();  // no thread to spare: its owner's bound must do
    return;
  }
  done.wait(kRetireSeconds);
}

// The line that explains an exit is often the last one logged: the agent
// log's and the event log's queues get a bounded moment to write it, out of
// what the retirement left of the budget, keeping a share for the flush.
void drainLogs(const ExitSteps& steps, Clock::time_point deadline) {
  constexpr double kFlushShare = 0.05;
  auto drainEnd = std::min(deadline - seconds(kFlushShare), Clock::now() + seconds(kExitDrainSeconds));
  auto left = [&] { return std::max(0.0, secondsUntil(drainEnd)); };
  if (const LineLog* l = agentLogIfMade()) l->drain(left());
  if (steps.drainEventLog) steps.drainEventLog(left());
}

}  // namespace

void setExitSteps(ExitSteps steps) {
  std::lock_guard g(stepsLock);
  installedSteps = std::move(steps);
}

void exitCaptureAgent(int32_t status) {
  auto deadline = Clock::now() + seconds(kExitBudgetSeconds);
  const ExitSteps steps = currentSteps();
  retire(steps);
  drainLogs(steps, deadline);
  plat::rt::exitProcess(status, std::max(0.0, secondsUntil(deadline)));
}

}  // namespace pelio
