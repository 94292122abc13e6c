#pragma once

// The "selftest-runtime" command: whether the runtime the agent lives in
// works as a background agent needs it. A cursor watch on a socketless link
// runs for 0.05 s on the main thread, then the main thread answers what the
// application, the cursor and the displays look like:
//   "applicationCreated"  bool  the shared application object exists
//   "screens"             int   display descriptions, one per online display
//   "cursorReadable"      bool  the system cursor exists with an image wider than 0
//   "cursorRenders"       int   cursor images the watch produced
//   "mainThread"          bool  the answer was built on the main thread
//   "activationPolicy"    int   the application's policy (2: prohibited)
//   "windows"             int   the application's windows
//   "mainMenu"            bool  the application has a main menu
//
//   h.selftestRuntime = [](const plat::Dict&, const std::string&) { return cmdSelfTestRuntime(); };
//
// Threads: the command's task, never the main thread (it sleeps between its
// two hops there). No state.

#include "platform/core/value.h"

namespace pelio {

inline constexpr double kRuntimeWatchSeconds = 0.05;

plat::Dict cmdSelfTestRuntime();

}  // namespace pelio
