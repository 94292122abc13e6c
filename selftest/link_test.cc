#include "selftest/self_tests.h"

#include "selftest/self_test_end.h"

namespace pelio {

void selfTestLink(const std::string&) { failSelfTest("--selftest-link: this self-test is not built"); }

}  // namespace pelio
