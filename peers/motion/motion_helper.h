#pragma once

// The motion helper stand-in: a stand-in for PelioSpikeMotion, the
// application the agent's diagnostic commands animate their display with.
// It maps the agent's existing "motion.shm" (never creating or truncating
// it), puts one window (its pid, owner "PelioSpikeMotion") over the display
// it is given, writes the screen geometry and the window number, and then
// sets ready to 1. At each refresh of the display's link it writes both
// refresh rings and then vsyncCount, and does what the control word says:
//
//   0  nothing (the counter keeps its value across idle spells)
//   1  draws frame c = 1, 2, ... (MotionPicture, dirty rectangles), waits
//      --commit-delay-ms, commits, writes record c, then frameCount
//   2  sets one of two cursor shapes of different sizes, counted in
//      cursorSetCount
//   3  quits (seen within 10 ms)
//
// It also quits after --max-seconds and on SIGTERM or SIGINT. Faults come
// from desktop knobs (motion_faults.h).
//
//   StopSignals stop;                           // first thing in main
//   return runMotionHelper(options, stop, out);  // exit status
//
// Exit status: 0 after a quit by control, time or signal; 2 for a file
// that is missing, of the wrong size, magic or version (ready never set);
// 1 when the display is not there or no window can be made; the
// motion.exitBeforeReady code when asked.
//
// Threads: the calling thread watches control, time and signals; the
// display link's thread draws and writes the rings. The window and the
// link are gone before it returns.

#include <cstdio>

#include "peers/drawer/stop_signals.h"
#include "peers/motion/motion_options.h"

namespace pelio::peers {

inline constexpr char kMotionOwnerName[] = "PelioSpikeMotion";
inline constexpr int kMotionBadFile = 2;

// Lines the helper writes to its log (stdout), for the tests to quote.
inline constexpr char kQuitByControl[] = "quit: control 3";
inline constexpr char kQuitByTime[] = "quit: max-seconds";
inline constexpr char kQuitBySignal[] = "quit: signal ";
inline constexpr char kIgnoringQuit[] = "ignoring control 3";
inline constexpr char kIgnoringTerm[] = "ignoring SIGTERM";

int runMotionHelper(const MotionOptions& options, StopSignals& stop, std::FILE* out);

}  // namespace pelio::peers
