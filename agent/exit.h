#pragma once

#include <cstdint>
#include <functional>

namespace pelio {

// The agent's one exit. In order, inside one budget of kExitBudgetSeconds
// for its caller: lets a live virtual display retire (the step the entry
// hands in, waited for at most kRetireSeconds whether or not its owner keeps
// its own bound), drains the agent log's and the event log's queued lines
// (at most kExitDrainSeconds), flushes standard output and error with what
// is left, then ends the process through the runtime's exit (no static
// destructors run). Callable from any thread, from several at once: the
// first ends the process, later callers block. Never returns in the
// products; under the runtime's test exit hook the first call records its
// status and returns.
void exitCaptureAgent(int32_t status);

inline constexpr double kExitBudgetSeconds = 0.9;
inline constexpr double kRetireSeconds = 0.7;
inline constexpr double kExitDrainSeconds = 0.2;

// What the exit routine must reach in the subsystems above the shared
// utilities. The entry hands them in at start-up; the utilities never link
// upward. Either may be empty.
struct ExitSteps {
  // Wakes the displays and retires the live virtual display; returns within
  // its own bound.
  std::function<void()> retireLiveDisplay;
  // Writes the event log's queued lines, waiting at most the given seconds.
  std::function<void(double seconds)> drainEventLog;
};

// Replaces the steps; any thread.
void setExitSteps(ExitSteps steps);

}  // namespace pelio
