// Command lines "--selftest-sharpen" refuses: status 1 before anything
// runs, so nothing is printed and the output folder is never made; and a
// first picture that cannot be had, locked or cut into stripes, which
// ends the test with its line and status 1 after the probe.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/selftest/sharpen/sharpen_switch_support.h"
#include "tests/support/files.h"

namespace pelio::test {
namespace {

// The codec is "h264" in every case, so rest begins with the rate, followed by the plans.
struct RefusalCase {
  const char* name;
  std::vector<std::string> rest;  // after the text file
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class SharpenRefusalTest : public testing::TestWithParam<RefusalCase> {};

// The fixture names an output folder without making it, so its absence after the run shows that
// the refusal came first. Only the last error line is checked, and only by its prefix, so other
// text may come before it.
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

// NoPlans leaves six arguments after the switch; the others have all seven and fail on the rate
// alone.
INSTANTIATE_TEST_SUITE_P(CommandLines, SharpenRefusalTest,
                         testing::Values(RefusalCase{"NoPlans", {"20"}}, RefusalCase{"RateNaN", {"nan", "off"}},
                                         RefusalCase{"RateInf", {"inf", "off"}},
                                         RefusalCase{"RateBeyondIntegers", {"1e19", "off"}},
                                         RefusalCase{"RateWord", {"fast", "off"}}),
                         [](const auto& info) { return info.param.name; });

// The knobs text makes one media call fail, and line is the whole last line expected on standard
// error.
struct PictureFaultCase {
  const char* name;
  const char* knobs;
  const char* line;
};

void PrintTo(const PictureFaultCase& c, std::ostream* os) { *os << c.name; }

class SharpenPictureFaultTest : public testing::TestWithParam<PictureFaultCase> {};

TEST_P(SharpenPictureFaultTest, EndsAtTheFirstPicture) {
  const SharpenFixture f = makeSharpenFixture();
  const SwitchRun run = runSharpen(f, "h264", {"20", "off"}, GetParam().knobs);
  EXPECT_EQ(run.status, std::optional<int>(1));
  const std::vector<std::string> lines = splitLines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("rendered both Spaces in ")) << run.out;
  // One rendering line and 11 probe lines; a summary would be the thirteenth.
  EXPECT_EQ(lines.size(), 12u) << "the probe ran, no summary line: " << run.out;
  const std::vector<std::string> errors = splitLines(run.err);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), GetParam().line);
  // Only the report is looked for, because by this point the output folder may exist.
  EXPECT_FALSE(std::filesystem::exists(f.out / "sharpen-h264-20.json"));
}

// The Wrap case also checks that the status set by the knob reaches the message unchanged, along
// with the index of the stripe that failed.
INSTANTIATE_TEST_SUITE_P(
    Faults, SharpenPictureFaultTest,
    testing::Values(PictureFaultCase{"NoPool", "media.pool.create=fail", "sharpen selftest: no picture pool"},
                    PictureFaultCase{"Lock", "media.pb.lock=fail", "sharpen selftest: picture cannot be locked"},
                    PictureFaultCase{"Wrap", "media.pb.wrap=-6661",
                                     "sharpen selftest: stripe 0 cannot be wrapped (status -6661)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pelio::test
