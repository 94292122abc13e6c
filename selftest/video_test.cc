#include "selftest/self_tests.h"

#include "selftest/self_test_end.h"

namespace pelio {

void selfTestVideo() { failSelfTest("--selftest-video: this self-test is not built"); }

}  // namespace pelio
