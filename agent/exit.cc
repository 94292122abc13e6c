#include "agent/exit.h"

#include <chrono>
#include <mutex>

#include "agent/log.h"
#include "platform/runtime/exit.h"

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

// The line that explains an exit is often the last one logged: give the
// agent log's and the event log's queues a bounded moment to write it.
void drainLogs(const ExitSteps& steps) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kExitDrainSeconds);
  auto left = [&] { return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count(); };
  if (const LineLog* l = agentLogIfMade()) l->drain(left());
  if (steps.drainEventLog) steps.drainEventLog(left());
}

}  // namespace

void setExitSteps(ExitSteps steps) {
  std::lock_guard g(stepsLock);
  installedSteps = std::move(steps);
}

void exitCaptureAgent(int32_t status) {
  const ExitSteps steps = currentSteps();
  if (steps.retireLiveDisplay) steps.retireLiveDisplay();
  drainLogs(steps);
  plat::rt::exitProcess(status);
}

}  // namespace pelio
