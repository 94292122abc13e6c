// How a self-test ends, in a child process each (the ending ends the
// process): a guarded body's escaped exception or a body that returns is a
// failure line on standard error and status 1, never an abort; a body that
// ends itself keeps its own status and lines.
#include "selftest/self_test_end.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

namespace pelio {
namespace {

struct EndCase {
  const char* name;
  std::function<void()> body;
  int status;
  const char* stderrPattern;  // the whole standard error
};

class RunGuardedTest : public testing::TestWithParam<EndCase> {};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

TEST_P(RunGuardedTest, EndsWithTheBodysVerdict) {
  const EndCase& c = GetParam();
  EXPECT_EXIT(runGuarded("video selftest", c.body), testing::ExitedWithCode(c.status), c.stderrPattern);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, RunGuardedTest,
    testing::Values(
        EndCase{"exception", [] { throw std::runtime_error("decoder gave 3 pictures"); }, 1,
                "^video selftest: decoder gave 3 pictures\n$"},
        EndCase{"exception_after_a_line",
                [] {
                  sayLine("video selftest: h264 2 frames / 4 stripe AUs delivered");
                  throw std::logic_error("hevc: no session");
                },
                1, "^video selftest: hevc: no session\n$"},
        EndCase{"not_an_exception_class", [] { throw 42; }, 1, "^video selftest: unknown exception\n$"},
        EndCase{"returns", [] {}, 1, "^video selftest: ended without a verdict\n$"},
        EndCase{"passes", [] {
                  sayLine("video selftest: 52 checks passed");
                  endSelfTest(0);
                }, 0, "^$"},
        EndCase{"fails_its_own_check", [] { failSelfTest("video selftest FAILED: h264 frame 1"); }, 1,
                "^video selftest FAILED: h264 frame 1\n$"},
        EndCase{"requires", [] {
                  require(true, "never printed");
                  require(false, "video selftest FAILED: hevc stripes 3");
                }, 1, "^video selftest FAILED: hevc stripes 3\n$"},
        EndCase{"watchdog_status", [] { endSelfTest(70); }, 70, "^$"},
        // The one exit flushes what the standard streams still buffer.
        EndCase{"buffered_text", [] {
                  static char buffer[BUFSIZ];
                  std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
                  std::fputs("buffered line\n", stderr);
                  endSelfTest(0);
                }, 0, "^buffered line\n$"}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelio
