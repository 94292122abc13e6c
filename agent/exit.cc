#include "agent/exit.h"

#include <chrono>

#include "agent/agent.h"
#include "agent/log.h"
#include "platform/runtime/exit.h"

namespace pelio {

namespace {

// While a display-sleep assertion is held, the display subsystem wakes the
// displays and retires the live virtual display here, on the global
// user-initiated queue, waiting until the assertions are released or 0.6 s
// have passed (the caller at most 0.7 s). Until that subsystem is built no
// assertion is ever held, and the exit goes straight on.
void retireLiveDisplay() {}

// The line that explains an exit is often the last one logged: give the
// agent log's and the event log's queues a bounded moment to write it.
void drainLogs() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kExitDrainSeconds);
  auto left = [&] { return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count(); };
  if (const LineLog* l = agentLogIfMade()) l->drain(left());
  if (Agent* a = agent()) a->soak().eventLog().drain(left());
}

}  // namespace

void exitCaptureAgent(int32_t status) {
  retireLiveDisplay();
  drainLogs();
  plat::rt::exitProcess(status);
}

}  // namespace pelio
