#pragma once

// The drawer: a stand-in for an application that keeps a window moving and
// redrawing on the shared desktop, so a capture of that display always has
// fresh content. It makes one window (owner "PelioDrawer", this process's
// pid) on the chosen display, and at --fps moves it along pathOrigin and
// redraws it with drawFrame, committing only the rectangles that changed.
//
//   StopSignals stop;
//   DrawerOutcome out = runDrawer(options, [&](auto t) { return stop.sleepUntil(t); });
//   std::puts(out.summary.toJSON().c_str());
//   return out.exitStatus;
//
// When its display goes off line the window goes with it: with
// DisplayChoice::pelio the drawer waits (up to waitSeconds) for the next
// display with the agent's identity and carries on there; otherwise the
// run fails. A display without a current mode (a virtual display before its
// first settings) is waited on, frame by frame, without a window.
//
// Threads: runs on the calling thread, which it blocks until the run ends
// (--seconds, a stop from sleepUntil, or a failure). Destruction: the
// window is removed before runDrawer returns, whichever way it ends.

#include <cstdint>
#include <string>
#include <vector>

#include "peers/drawer/drawer_displays.h"
#include "peers/drawer/drawer_options.h"
#include "platform/desktop/desktop.h"

namespace pelio::peers {

inline constexpr char kDrawerOwnerName[] = "PelioDrawer";

// The one line of compact JSON the program prints at the end:
// {"displays":[ids in the order used],"frames":N,"seconds":S}.
struct DrawerSummary {
  uint64_t frames = 0;  // commits that published a frame
  std::vector<plat::desk::DisplayId> displays;
  double seconds = 0;  // from start to end of the run, to the millisecond
  std::string toJSON() const;
};

struct DrawerOutcome {
  DrawerSummary summary;
  int exitStatus = 0;  // 0: ran its time or was stopped; 1: failed
  std::string error;   // with status 1, the line for stderr
};

DrawerOutcome runDrawer(const DrawerOptions& options, const SleepUntil& sleepUntil);

}  // namespace pelio::peers
