// drawer: a stand-in for an application that keeps a window moving and
// redrawing on the shared desktop it inherits (PLAT_DESKTOP).
//
//   drawer [--display main|pelio|<id>] [--seconds S] [--fps F] [--size WxH]
//          [--wait-seconds S]
//
// Ends after --seconds (0, the default: at SIGTERM or SIGINT) with one line
// of compact JSON on stdout: {"displays":[...],"frames":N,"seconds":S}.
// Exit status 0 when it ran its time or was stopped, 1 when its display
// went away or never came (with a line on stderr), 2 for bad arguments.

#include <cstdio>
#include <string>
#include <vector>

#include "peers/drawer/drawer.h"
#include "peers/drawer/stop_signals.h"
#include "platform/desktop/desktop.h"

int main(int argc, char** argv) {
  // Before anything can start a thread, so all of them keep the signals blocked.
  pelio::peers::StopSignals stop;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = pelio::peers::parseDrawerOptions(args);
  if (!parsed.options) {
    std::fprintf(stderr, "drawer: %s\n%s\n", parsed.error.c_str(), pelio::peers::kDrawerUsage);
    return 2;
  }
  if (auto error = plat::desk::openDesktop()) {
    std::fprintf(stderr, "drawer: cannot open the desktop %s: %s\n", plat::desk::desktopPath().c_str(),
                 error->text.c_str());
    return 1;
  }
  auto out = pelio::peers::runDrawer(*parsed.options,
                                     [&](auto until) { return stop.sleepUntil(until); });
  if (out.exitStatus != 0) std::fprintf(stderr, "drawer: %s\n", out.error.c_str());
  std::printf("%s\n", out.summary.toJSON().c_str());
  std::fflush(stdout);
  return out.exitStatus;
}
