#include "agent/self_tests.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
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
#include "selftest/self_test_end.h"
#include "selftest/self_tests.h"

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

// The link test needs its socket's path; without one there is nothing to
// connect to.
[[noreturn]] void linkTest(const std::optional<std::string>& path) {
  if (!path) {
    plat::writeAll(STDERR_FILENO, "usage: pelio-capture --selftest-link SOCKET_PATH\n");
    plat::rt::exitProcess(1);
    std::abort();
  }
  runGuarded("link selftest", [&] { selfTestLink(*path); });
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
  switch (c.test) {
    case SelfTest::leftoverDisplays: runBesideApplication([] { selfTestLeftoverDisplays(); });
    case SelfTest::bitrateStress: runGuarded(c.name, [] { selfTestBitrateStress(); });
    case SelfTest::idleWatchdog: runGuarded(c.name, [] { selfTestIdleWatchdog(); });
    case SelfTest::sessionWatchdog: runGuarded(c.name, [] { selfTestSessionWatchdog(); });
    case SelfTest::displayPolicy: runBesideMainLoop([] { selfTestDisplayPolicy(); });
    case SelfTest::virtualDisplay: runBesideApplication([n = c.count] { selfTestVirtualDisplay(n); });
    case SelfTest::soakControl: runBesideApplication([] { soakControl(); });
    case SelfTest::link: linkTest(c.next);
    case SelfTest::video: runGuarded(c.name, [] { selfTestVideo(); });
    case SelfTest::captureStart: runGuarded(c.name, [] { selfTestCaptureStart(); });
    case SelfTest::encoder: runGuarded(c.name, [&] { selfTestEncoder(c.rest); });
    case SelfTest::stream: runGuarded(c.name, [&] { selfTestStream(c.rest); });
    case SelfTest::sharpen: runGuarded(c.name, [&] { selfTestSharpen(c.rest); });
    case SelfTest::bitrate: runGuarded(c.name, [&] { selfTestBitrate(c.rest); });
    case SelfTest::displayNotifications: selfTestNotBuilt(c.name);
  }
  std::abort();
}

}  // namespace pelio
