#include "selftest/self_tests.h"

#include "selftest/self_test_end.h"

namespace pelio {

void selfTestCaptureStart() { failSelfTest("--selftest-capture-start: this self-test is not built"); }

}  // namespace pelio
