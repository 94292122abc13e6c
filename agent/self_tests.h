#pragma once

#include <string_view>

#include "agent/self_test_switches.h"

namespace pelio {

// Runs the chosen self-test; it ends the process itself and never returns.
[[noreturn]] void runSelfTest(const SelfTestChoice& choice);

// "<switch>: this self-test is not built" on standard error, exit status 1:
// what a switch does until its test is built.
[[noreturn]] void selfTestNotBuilt(std::string_view name);

// The display-notification test, run by the started agent in place of its
// launch steps; ends the process through exitCaptureAgent (1 until built).
void runDisplayNotificationsTest();

}  // namespace pelio
