#include "selftest/self_tests.h"

#include "selftest/self_test_end.h"

namespace pelio {

void selfTestEncoder(const std::vector<std::string>&) { failSelfTest("--selftest-encoder: this self-test is not built"); }

}  // namespace pelio
