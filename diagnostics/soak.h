#pragma once

// The soak test and the agent's event log "soak.log" in the logs directory:
// one compact, sorted-key JSON object per line with "ts", "kind" and "pid"
// besides the event's own fields.
//
// This build has the test's on/off state and its events; its capture stream
// and minute reports are not built yet, so start() captures nothing.
//
// Threads: any. `stateLock_` guards `active_`; `out_` orders its own lines
// on its queue; `q_` ("soak.frames") will own the stream's sample counts.

#include <mutex>
#include <string>
#include <string_view>

#include "agent/line_log.h"
#include "platform/core/value.h"
#include "platform/runtime/serial_queue.h"

namespace pelio {

class Soak {
 public:
  // Opens the event log (creating the logs directory and an empty file when
  // missing); starts nothing.
  Soak();
  Soak(const Soak&) = delete;
  Soak& operator=(const Soak&) = delete;

  // True from start() until stop().
  bool active() const;

  // Marks the test active and emits "soak-start" with "preflight" (the
  // screen-capture permission, never prompting) and "build" (buildID()).
  // Does nothing while already active. Returns at once.
  void start();

  // Marks the test inactive and emits "soak-stop" with "reason", also when
  // it was not active. Returns after its clean-up.
  void stop(std::string_view reason);

  // Appends one event: the fields plus "ts" (isoNow()), "kind" and "pid",
  // which replace fields of those names. Any thread; returns at once; a
  // line that cannot be written is dropped.
  void emit(std::string_view kind, plat::Dict fields = {});

  // The event log, for the exit routine's drain.
  const LineLog& eventLog() const { return out_; }

 private:
  LineLog out_;
  plat::rt::SerialQueue q_;
  mutable std::mutex stateLock_;
  bool active_ = false;  // guarded by stateLock_
};

// Event kinds and texts the agent writes.
inline constexpr std::string_view kEventSoakStart = "soak-start";
inline constexpr std::string_view kEventSoakStop = "soak-stop";

}  // namespace pelio
