#include "selftest/self_tests.h"

#include "selftest/self_test_end.h"

namespace pelio {

void selfTestStream(const std::vector<std::string>&) { failSelfTest("--selftest-stream: this self-test is not built"); }

}  // namespace pelio
