#pragma once

// The agent's diagnostic command "cursor": how the pointer shows up in
// capture, and how cheaply a change of the cursor's shape is seen. On a
// fresh virtual display with the motion helper on it, two exclusion passes
// capture the display while only the pointer circles its centre (the
// cursor left out, then included) and count the frames delivered during
// the movement by status; then a shape phase has the helper keep setting
// cursor shapes while CursorPoll samples the cursor 120 times a second.
//
//   plat::Dict result = cmdCursor(args, "c1", [a] { return a->parentHasExited(); });
//
// Arguments: "seconds" (number, default 5: each pass's movement and the
// shape phase; finite, 0 to 600, else {"error": "invalid argument
// seconds"} before anything is made), "activate" (boolean, false), "vd"
// (object, {}); another kind takes the default. A run to its end writes its
// result as "summary.json" in Paths::results() / id; the failures before
// the passes give {"error": text} alone. The pointer goes back where it was
// on every way out once the display exists, and the display, the helper
// and the watchdog (seconds × 3 + 90 s) go with the command.
//
// Threads: blocks the calling task for the whole run (the passes sleep
// between pointer moves); each poll of the shape phase hops to the main
// thread, which must keep serving its queue. One command task at a time.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "diagnostics/frame_log.h"
#include "platform/core/value.h"

namespace pelio {

inline constexpr std::string_view kCursorNoDisplay = "virtual display init failed";
inline constexpr std::string_view kCursorNoMode = "no mode";
inline constexpr std::string_view kCursorMotionApp = "motion app: ";
inline constexpr std::string_view kCursorBadSeconds = "invalid argument seconds";
inline constexpr double kCursorDefaultSeconds = 5;
inline constexpr double kCursorMaxSeconds = 600;
// Pointer steps of a pass and polls of the shape phase per second.
inline constexpr double kCursorStepsPerSecond = 120;
inline constexpr int64_t kCursorLogRows = 4000;
inline constexpr double kCursorCircleRadiusPt = 200;

struct CursorArgs {
  plat::Dict raw;  // as given
  double seconds = kCursorDefaultSeconds;
  bool activate = false;
  plat::Dict vd;
};

// The arguments, or the error text of a "seconds" out of range.
std::variant<CursorArgs, std::string> parseCursorArgs(const plat::Dict& args);

// trunc(seconds × 120), for a "seconds" that parseCursorArgs took.
int64_t cursorSteps(double seconds);

// "complete", "idle", "blank", "suspended", "started", "stopped" for the
// capture statuses 0 to 5, else "s" and the value ("s-1": no status).
std::string frameStatusName(int8_t status);

// Per status name, the rows of the log labelled phase 1 (the movement).
plat::Dict framesDuringMovement(const FrameLog& log);

// parentHasExited: the agent is stopping or its host has gone; it cuts the
// display's settling short.
plat::Dict cmdCursor(const plat::Dict& args, const std::string& id, std::function<bool()> parentHasExited);

}  // namespace pelio
