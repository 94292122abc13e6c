#pragma once

// The agent's "run" command: a frame-timing measurement on a fresh virtual
// display. It settles the display, starts the motion helper on it,
// captures it with the measurement capture (every complete frame also
// encoded unless "codec" is "none") through four timed phases (warmup and
// motion with the helper moving, settle and idle without), and writes the
// frame log, the helper's rings and the summary into results/<id>. Every
// failure is inside the result; it never throws.
//
//   plat::Dict result = cmdRun(args, id, [a] { return a->parentHasExited(); });
//
// Threads: runs on the command's task thread for the whole run, sleeping
// through the phases; samples arrive on the capture's queue, encoder
// outputs on the encoder's thread, the watchdog on a global queue. The
// command reads the log only after the capture has stopped and the encoder
// has finished.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "diagnostics/capturer.h"
#include "diagnostics/encoder.h"
#include "platform/core/value.h"

namespace pelio {

inline constexpr std::string_view kRunSummaryFile = "summary.json";
inline constexpr std::string_view kRunMotionLog = "motion.log";
// Slack of the run's watchdog and of the helper's own lifetime beyond the
// four phases.
inline constexpr double kRunWatchdogMargin = 90;
inline constexpr double kRunHelperMargin = 60;
inline constexpr double kRunReadySeconds = 10;

// cancelled: true once the agent is stopping or its host has gone (ends
// the display's settling early).
plat::Dict cmdRun(const plat::Dict& args, const std::string& id, const std::function<bool()>& cancelled);

// The encoder's output hook of the run: the output's ticks, bytes, key mark
// and a non-zero status into the row it names, then the inFlight permit
// back when the capture has oneInFlight on. Only through a capture still
// alive (locked first); a row outside the log is left alone.
Encoder::OutputHook runOutputHook(std::weak_ptr<Capturer> capture);

}  // namespace pelio
