#include "agent/self_tests.h"

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "agent/status_command.h"
#include "diagnostics/soak.h"
#include "display/display_self_tests.h"
#include "platform/runtime/application.h"
#include "platform/runtime/main_loop.h"
#include "platform/runtime/task.h"
#include "selftest/self_test_end.h"
#include "selftest/self_tests.h"

namespace pelio {

namespace {

[[noreturn]] void loopReturned() { endSelfTest(1); }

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
  if (result.failure) failSelfTest("soak control selftest: " + *result.failure);
  sayLine("soak control selftest: " + std::to_string(result.checksPassed) + " checks passed");
  endSelfTest(0);
}

// The link test needs its socket's path; without one there is nothing to
// connect to.
[[noreturn]] void linkTest(const std::optional<std::string>& path) {
  if (!path) failSelfTest("usage: pelio-capture --selftest-link SOCKET_PATH");
  runGuarded("link selftest", [&] { selfTestLink(*path); });
}

}  // namespace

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
    // Chosen by the started agent, never by the entry's choice.
    case SelfTest::displayNotifications: failSelfTest(std::string(c.name) + ": runs only inside the started agent");
  }
  std::abort();
}

}  // namespace pelio
