#include "selftest/self_tests.h"

#include "selftest/self_test_end.h"

namespace pelio {

void selfTestSharpen(const std::vector<std::string>&) { failSelfTest("--selftest-sharpen: this self-test is not built"); }

}  // namespace pelio
