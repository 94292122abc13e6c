#include "agent/self_tests.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agent/exit.h"
#include "agent/file_io.h"
#include "platform/runtime/exit.h"

namespace pelio {

namespace {

void sayNotBuilt(std::string_view name) {
  plat::writeAll(STDERR_FILENO, std::string(name) + ": this self-test is not built\n");
}

}  // namespace

void selfTestNotBuilt(std::string_view name) {
  sayNotBuilt(name);
  plat::rt::exitProcess(1);
  std::abort();  // exitProcess returns only under a test's exit hook
}

void runDisplayNotificationsTest() {
  sayNotBuilt(kDisplayNotificationsSwitch);
  exitCaptureAgent(1);
}

void runSelfTest(const SelfTestChoice& c) {
  // One line per switch; each becomes the call of its test when it lands.
  switch (c.test) {
    case SelfTest::leftoverDisplays: selfTestNotBuilt(c.name);
    case SelfTest::bitrateStress: selfTestNotBuilt(c.name);
    case SelfTest::idleWatchdog: selfTestNotBuilt(c.name);
    case SelfTest::sessionWatchdog: selfTestNotBuilt(c.name);
    case SelfTest::displayPolicy: selfTestNotBuilt(c.name);
    case SelfTest::virtualDisplay: selfTestNotBuilt(c.name);  // with c.count
    case SelfTest::soakControl: selfTestNotBuilt(c.name);     // a task in the application loop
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
