#include "selftest/self_tests.h"

#include "selftest/self_test_end.h"

namespace pelio {

void selfTestBitrate(const std::vector<std::string>&) { failSelfTest("--selftest-bitrate: this self-test is not built"); }

}  // namespace pelio
