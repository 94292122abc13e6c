// Command lines "--selftest-sharpen" refuses: status 1 before anything
// runs, so nothing is printed and the output folder is never made.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/selftest/sharpen/sharpen_switch_support.h"
#include "tests/support/files.h"

namespace pelio::test {
namespace {

struct RefusalCase {
  const char* name;
  std::vector<std::string> rest;  // after the text file
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class SharpenRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(SharpenRefusalTest, EndsWithStatusOneBeforeAnything) {
  const SharpenFixture f = makeSharpenFixture();
  const SwitchRun run = runSharpen(f, "h264", GetParam().rest);
  EXPECT_EQ(run.status, std::optional<int>(1));
  EXPECT_EQ(run.out, "");
  const std::vector<std::string> errors = splitLines(run.err);
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(errors.back().starts_with("sharpen selftest: ")) << errors.back();
  EXPECT_FALSE(std::filesystem::exists(f.out));
}

INSTANTIATE_TEST_SUITE_P(CommandLines, SharpenRefusalTest,
                         testing::Values(RefusalCase{"NoPlans", {"20"}}, RefusalCase{"RateNaN", {"nan", "off"}},
                                         RefusalCase{"RateInf", {"inf", "off"}},
                                         RefusalCase{"RateBeyondIntegers", {"1e19", "off"}},
                                         RefusalCase{"RateWord", {"fast", "off"}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pelio::test
