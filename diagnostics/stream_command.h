#pragma once

// The agent's diagnostic command "stream": a measured run of the production
// streaming path. It makes a virtual display, starts the motion helper on
// it, builds the stripe encoders, pipeline and stream link a viewer session
// uses, announces the run to the sender with its run description, streams
// through the phases warmup, motion, settle, idle and end (the helper moving
// in the first two) with the capture monitor optionally watching, and then
// writes its files into Paths::results() / id and returns its result.
//
//   plat::Dict result = cmdStream(args, "st1", [a] { return a->parentHasExited(); });
//
// Every failure is inside the result ({"error": text}, with "partial" where
// the run had begun); arguments out of range are refused before anything is
// made. Whatever the command made (display, helper, encoders, capture,
// monitor, link, watchdog) is released on every way out.
//
// Threads: blocks the calling task for the whole run (its phases sleep);
// the capture monitor runs in a task of its own, sharing only a locked stop
// flag until that task has ended. Call it from one command task at a time.

#include <functional>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace pelio {

// Failure texts of the set-up.
inline constexpr std::string_view kStreamNoDisplay = "virtual display init failed";
inline constexpr std::string_view kStreamNoMode = "no display mode";
inline constexpr std::string_view kStreamNoLink = "pelio-send not reachable on its Unix socket";
inline constexpr std::string_view kStreamMotionApp = "motion app: ";
inline constexpr std::string_view kStreamNoEncoders = "encoder sessions";
inline constexpr std::string_view kStreamCaptureStart = "capture start: ";

// parentHasExited: the agent is stopping or its host has gone; it cuts the
// display's settling short (none: never).
plat::Dict cmdStream(const plat::Dict& args, const std::string& id, std::function<bool()> parentHasExited);

}  // namespace pelio
