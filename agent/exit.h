#pragma once

#include <cstdint>

namespace pelio {

// The agent's one exit. In order: lets a live virtual display retire (at
// most 0.7 s, once the display subsystem is built), drains the agent log's
// and the event log's queued lines (at most 0.2 s), then ends the process
// through the runtime's exit (no static destructors run). Callable from any
// thread, from several at once: the first ends the process, later callers
// block. Never returns in the products; under the runtime's test exit hook
// the first call records its status and returns.
void exitCaptureAgent(int32_t status);

inline constexpr double kExitDrainSeconds = 0.2;

}  // namespace pelio
