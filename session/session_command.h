#pragma once

// The agent's production command "session": streams one display (a new
// virtual display, or the main display with "existing") to the sender over
// the stream link for as long as the host wants, follows the sender's resize
// requests, restarts a capture that stopped, and leaves the desktop as it
// found it. Every failure is inside the result; it never throws.
//
//   SessionHost host{.parentHasExited = [a] { return a->parentHasExited(); },
//                    .emit = [a](std::string_view k, plat::Dict f) { a->soak().emit(k, std::move(f)); }};
//   plat::Dict result = cmdSession(args, id, host);
//
// Threads: runs on the command's task thread for the whole session; the
// cursor watch starts and stops on the main thread (which must keep running
// its queue), the watchdogs fire on their own queues.

#include <functional>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace pelio {

// What the session needs of the agent that runs it.
struct SessionHost {
  // True once the host process is gone or the agent is stopping.
  std::function<bool()> parentHasExited;
  // Writes one entry of the agent's event log.
  std::function<void(std::string_view kind, plat::Dict fields)> emit;
};

plat::Dict cmdSession(const plat::Dict& args, const std::string& id, const SessionHost& host);

}  // namespace pelio
