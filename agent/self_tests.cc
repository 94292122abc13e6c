#include "agent/self_tests.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "agent/agent.h"
#include "agent/exit.h"
#include "agent/file_io.h"
#include "agent/status_command.h"
#include "diagnostics/soak.h"
#include "display/display_self_tests.h"
#include "platform/runtime/application.h"
#include "platform/runtime/exit.h"
#include "platform/runtime/main_loop.h"
#include "platform/runtime/task.h"

namespace pelio {

namespace {

void sayNotBuilt(std::string_view name) {
  plat::writeAll(STDERR_FILENO, std::string(name) + ": this self-test is not built\n");
}

[[noreturn]] void loopReturned() {
  plat::rt::exitProcess(1);
  std::abort();
}

// The test runs on a task of its own and ends the process; the main
// thread only serves its loop meanwhile, whose return is a failure.
[[noreturn]] void runBesideMainLoop(std::function<void()> test) {
  plat::rt::Task::detach(std::move(test));
  plat::rt::MainLoop::run();
  loopReturned();
}

// The same beside the application's loop, as a background agent with no
// delegate: the virtual-display tests meet the window server as the agent does.
[[noreturn]] void runBesideApplication(std::function<void()> test) {
  plat::rt::Task::detach(std::move(test));
  auto& app = plat::rt::Application::shared();
  app.setActivationPolicy(plat::rt::ActivationPolicy::prohibited);
  app.run();
  loopReturned();
}

// The soak-control test prints its count, or names the failed check, and
// ends the process; its events are already in the event log.
[[noreturn]] void soakControl() {
  const SoakControlResult result = Soak::selfTestControl();
  if (result.failure) {
    plat::writeAll(STDERR_FILENO, "soak control selftest: " + *result.failure + "\n");
    plat::rt::exitProcess(1);
  } else {
    plat::writeAll(STDOUT_FILENO, "soak control selftest: " + std::to_string(result.checksPassed) + " checks passed\n");
    plat::rt::exitProcess(0);
  }
  std::abort();  // exitProcess returns only under a test's exit hook
}

}  // namespace

void selfTestNotBuilt(std::string_view name) {
  sayNotBuilt(name);
  plat::rt::exitProcess(1);
  std::abort();  // exitProcess returns only under a test's exit hook
}

void runDisplayNotificationsTest() {
  selfTestDisplayNotifications([] { return cmdStatus(*agent()); });
}

void runSelfTest(const SelfTestChoice& c) {
  // One line per switch; each becomes the call of its test when it lands.
  switch (c.test) {
    case SelfTest::leftoverDisplays: runBesideApplication([] { selfTestLeftoverDisplays(); });
    case SelfTest::bitrateStress: selfTestNotBuilt(c.name);
    case SelfTest::idleWatchdog: selfTestNotBuilt(c.name);
    case SelfTest::sessionWatchdog: selfTestNotBuilt(c.name);
    case SelfTest::displayPolicy: runBesideMainLoop([] { selfTestDisplayPolicy(); });
    case SelfTest::virtualDisplay: runBesideApplication([n = c.count] { selfTestVirtualDisplay(n); });
    case SelfTest::soakControl: runBesideApplication([] { soakControl(); });
    case SelfTest::link: selfTestNotBuilt(c.name);            // with *c.next
    case SelfTest::video: selfTestNotBuilt(c.name);
    case SelfTest::captureStart: selfTestNotBuilt(c.name);
    case SelfTest::encoder: selfTestNotBuilt(c.name);  // with c.rest
    case SelfTest::stream: selfTestNotBuilt(c.name);   // with c.rest
    case SelfTest::sharpen: selfTestNotBuilt(c.name);  // with c.rest
    case SelfTest::bitrate: selfTestNotBuilt(c.name);  // with c.rest
    case SelfTest::displayNotifications: selfTestNotBuilt(c.name);
  }
  std::abort();
}

}  // namespace pelio
