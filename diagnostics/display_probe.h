#pragma once

// What the window server and the display system say about one display at
// this moment, for the capture monitor's probe records and the
// "selftest-runtime" command: its current mode, the refresh rates its modes
// offer, its display link's nominal period, the application's screen
// object for it, and its sleep and activity state. Keys that do not apply
// are left out:
//   "mode", "refreshRate"        the display has a current mode
//   "modesOffered"               always (0 without modes)
//   "refreshRatesOffered"        always: the distinct rates, ascending
//   "cvNominalPeriodMs"          a display link can be made and its nominal
//                                period has a time scale of at least 1
//   "screen"                     an application screen belongs to the display:
//                                {"maximumFramesPerSecond", "minimumRefreshIntervalS",
//                                 "maximumRefreshIntervalS", "displayUpdateGranularityS",
//                                 "frame" (rectangle text), "backingScale"}
//   "vdAsleep", "vdActive", "mainAsleep", "onlineDisplays"   always
//
//   plat::Dict probe = displayProbe(vd.id());
//   record["probe"] = std::move(probe);
//
// An id that is no display gives the four state keys, "modesOffered" 0 and
// an empty "refreshRatesOffered". Never fails.
//
// Threads: synchronous, keeps no state. The application's screen list is
// the main thread's on the original platform, so callers probe there; the
// stand-in answers on any thread. The display link it makes is released
// without ever being started.

#include <cstdint>

#include "platform/core/value.h"

namespace pelio {

plat::Dict displayProbe(uint32_t id);

}  // namespace pelio
