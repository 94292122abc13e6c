#pragma once

// One viewer session measured from the host's side: the sender program
// listening, the drawer program moving a window on the session's virtual
// display once it appears, a "session" command file dropped into the
// agent's control directory, the stream left running, the cancel file, the
// result file. Times are taken on the benchmark's monotonic clock, which
// is the clock the sender's time stamps count on.
//
//   AgentWorld world("bench-session", PELIO_CAPTURE_PATH); world.startAgent();
//   SessionFigures f = runSessionPhase(world, 10);
//   printSession(f);
//
// The first stripe's time is the command file's drop to the sender's
// accept (the sender removes its socket file once the agent is connected;
// polled every millisecond), plus the sender's own accept-to-stripe time:
// it asks for a key frame on stripe 0 right after the accept, and the
// session's first stripe on stripe 0 is a key frame, so the request's
// answer time is that stripe's arrival.
//
// Frames per second: the frames the sender decoded whole over the span from
// the first stripe to the moment the virtual display went off line (the
// capture has nothing to deliver after that).
//
// CPU: the agent's and the drawer's user + system time over the span the
// benchmark sleeps while the session streams; the agent's per delivered
// frame is what the pipeline benchmark reports for its own process.
//
// Threads: the calling thread only; it blocks for the whole session.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/agent_world.h"
#include "platform/core/value.h"

namespace pelio::bench {

struct SessionFigures {
  std::string error;               // empty when the session ran and ended as asked
  double connectMs = 0;            // command file → the agent connected to the sender
  double firstStripeMs = 0;        // command file → first stripe at the sender
  double teardownMs = 0;           // cancel file → result file
  double cancelToDisplayGoneMs = 0;
  double streamSeconds = 0;        // first stripe → display off line
  int64_t frames = 0;              // decoded whole by the sender
  double fps() const { return streamSeconds > 0 ? double(frames) / streamSeconds : 0; }
  std::optional<double> p50ms, p99ms;  // capture → last stripe at the sender
  double cpuSpanSeconds = 0;           // the streaming span the CPU times cover
  double agentCpuSeconds = 0, drawerCpuSeconds = 0;
  double agentCpuMsPerFrame() const;
  std::optional<plat::Value> sender;   // the sender's summary
  std::optional<plat::Value> result;   // the session's result file
  std::optional<plat::Value> drawer;   // the drawer's summary
  std::string senderStatus, drawerStatus;
  std::vector<std::string> agentLines;  // the agent log's lines of this session
};

SessionFigures runSessionPhase(AgentWorld& world, double seconds);
void printSession(const SessionFigures& f);

}  // namespace pelio::bench
