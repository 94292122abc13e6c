#include "selftest/self_tests.h"

#include "selftest/self_test_end.h"

namespace pelio {

void selfTestSessionWatchdog() { failSelfTest("--selftest-session-watchdog: this self-test is not built"); }

}  // namespace pelio
