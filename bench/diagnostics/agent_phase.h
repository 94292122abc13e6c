#pragma once

// The diagnostic commands through the real agent, as a host sends them:
// on the default virtual display (1512 x 945 pt, 2 pixels per point,
// 120 Hz) a "run" of 2 + 10 + 1 + 2 s without an encoder, the same run with
// H.264 at 40 Mbit/s (beside it, in this process, a bare compression
// session fed by its own capture of the run's display: BareSession), and a
// 5 s "cursor". The agent's memory is watched throughout.
//
//   AgentWorld world("bench-diagnostics", PELIO_CAPTURE_PATH);
//   if (!world.startAgent()) fail(world.error());
//   AgentFigures f = runAgentPhase(world);
//
// Memory: "warm" is the agent idle after its first run (every path of a
// run has been taken once); "growth across" is the agent idle after the
// last command against that. "Growth within" a run is its resident size
// at the end of the idle phase against the end of its warmup phase (the
// capture, the log and the encoder all made by then).
//
// Threads: blocking, on the calling thread; the bare session's capture and
// the memory watch run on threads of their own meanwhile.

#include <optional>
#include <string>
#include <vector>

#include "bench/diagnostics/memory_watch.h"
#include "bench/diagnostics/run_files.h"
#include "bench/support/agent_world.h"
#include "platform/core/value.h"

namespace pelio::bench {

struct AgentFigures {
  std::string error;                  // the first part that did not run, empty when all did
  RunFiles plain;                     // the run without an encoder
  RunFiles encoded;                   // the run with H.264
  std::vector<double> bareLatencyMs;  // the bare session, in the encoded run's motion phase
  int64_t bareSubmitted = 0, bareRefused = 0;
  std::optional<plat::Value> encoderReport;
  std::optional<plat::Value> cursor;  // the cursor command's result
  std::optional<MemoryWatch::Sample> idleStart, warm, idleEnd;
  std::optional<double> plainGrowthMB, encodedGrowthMB;  // within each run
  double peakMB = 0;
};

AgentFigures runAgentPhase(AgentWorld& world);

}  // namespace pelio::bench
