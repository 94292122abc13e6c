#include "agent/entry.h"

#include <signal.h>

#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/command_line.h"
#include "agent/exit.h"
#include "agent/self_tests.h"
#include "agent/watchdog.h"
#include "display/display_exit.h"
#include "platform/runtime/application.h"
#include "platform/runtime/main_loop.h"
#include "platform/runtime/memory_policy.h"
#include "platform/runtime/signal_source.h"
#include "platform/runtime/standard_fds.h"

namespace pelio {

int captureMain(int argc, char** argv) {
  // Before anything opens a file: a log file must never take the number of
  // a standard descriptor the host left closed.
  plat::rt::openMissingStandardFds();
  plat::rt::returnLargeBlocksToSystem();
  plat::rt::ignoreSignal(SIGPIPE);
  setCommandLine(std::vector<std::string>(argv, argv + argc));
  const auto& args = commandLine();
  if (auto choice = chooseSelfTest(args)) runSelfTest(*choice);

  // Process-wide objects of the agent: made once and never destroyed, since
  // the exit may come from any thread while they are in use.
  // The deadline of the whole display-notification test; nothing cancels it.
  if (hasArgument(args, kDisplayNotificationsSwitch))
    new Watchdog(8, "display notification selftest startup/cleanup");
  auto* theAgent = new Agent();
  setAgent(theAgent);
  setExitSteps({.retireLiveDisplay = retireLiveDisplayForExit,
                .drainEventLog = [theAgent](double seconds) { theAgent->soak().eventLog().drain(seconds); }});
  // No SIG_IGN first: Linux discards an ignored signal before any handler
  // sees it. A signal source's own handler keeps the default action away.
  auto* signals = new std::vector<plat::rt::SignalSource>();
  for (int signo : {SIGTERM, SIGINT})
    signals->emplace_back(signo, plat::rt::mainQueue(), [] { agent()->shutdown(); });

  auto& app = plat::rt::Application::shared();
  app.setActivationPolicy(plat::rt::ActivationPolicy::prohibited);
  app.setDelegate(theAgent);
  app.run();
  exitCaptureAgent(0);
  return 0;
}

}  // namespace pelio
