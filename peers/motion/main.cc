// PelioSpikeMotion: the stand-in for the motion helper application that
// the agent's diagnostic commands start from its bundle. It draws on the
// shared desktop it inherits (PLAT_DESKTOP) and talks to the agent through
// the agent's "motion.shm" (motion_helper.h).
//
//   PelioSpikeMotion --display <id> --shm <path> --max-seconds <s> [...]
//
// Exit status: 0 after a quit, 1 when its display or window fails, 2 for
// bad arguments or a bad shared-memory file.

#include <cstdio>
#include <string>
#include <vector>

#include "peers/drawer/stop_signals.h"
#include "peers/motion/motion_helper.h"
#include "peers/motion/motion_options.h"
#include "platform/desktop/desktop.h"

int main(int argc, char** argv) {
  // Before anything can start a thread, so all of them keep the signals blocked.
  pelio::peers::StopSignals stop;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = pelio::peers::parseMotionOptions(args);
  if (!parsed.options) {
    std::fprintf(stdout, "PelioSpikeMotion: %s\n%s\n", parsed.error.c_str(), pelio::peers::kMotionUsage);
    return 2;
  }
  if (auto error = plat::desk::openDesktop()) {
    std::fprintf(stdout, "PelioSpikeMotion: cannot open the desktop %s: %s\n", plat::desk::desktopPath().c_str(),
                 error->text.c_str());
    return 1;
  }
  return pelio::peers::runMotionHelper(*parsed.options, stop, stdout);
}
