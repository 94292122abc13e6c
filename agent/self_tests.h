#pragma once

#include <string_view>

#include "agent/self_test_switches.h"

namespace pelio {

// Runs the chosen self-test; it ends the process itself and never returns.
[[noreturn]] void runSelfTest(const SelfTestChoice& choice);

// The display-notification test, run by the started agent in place of its
// launch steps; ends the process through exitCaptureAgent.
void runDisplayNotificationsTest();

}  // namespace pelio
