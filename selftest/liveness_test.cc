#include "selftest/self_tests.h"

#include "selftest/self_test_end.h"

namespace pelio {

void selfTestIdleWatchdog() { failSelfTest("--selftest-idle-watchdog: this self-test is not built"); }
void selfTestBitrateStress() { failSelfTest("--selftest-bitrate-stress: this self-test is not built"); }

}  // namespace pelio
