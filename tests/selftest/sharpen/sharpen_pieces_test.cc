// The pieces of the sharpen self-test that need no encoder: the swipe
// offsets, the squeezed and burst bookkeeping, the summary texts and the
// command line with the report's file name.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/core/value.h"
#include "selftest/sharpen_args.h"
#include "selftest/sharpen_run.h"
#include "selftest/sharpen_summary.h"

namespace pelio {
namespace {

// The 32 offsets are compared exactly, so a change in the curve or its rounding shows here. The
// steps grow from 32 to 180 around the middle and shrink to 12 at the end; the sixteenth value,
// 1920, is exactly half of 3840.
TEST(SwipeOffsetsTest, ASmoothStartAndStopFrom10To3840) {
  const std::vector<int64_t> expected = {10,   42,   94,   164,  252,  354,  470,  600,  740,  890,  1048,
                                         1214, 1386, 1562, 1740, 1920, 2100, 2278, 2454, 2624, 2790, 2948,
                                         3100, 3240, 3368, 3486, 3588, 3674, 3744, 3796, 3828, 3840};
  EXPECT_EQ(swipeOffsets(), expected);
}

// One call of note and what it must leave behind. A sharp of 0 means a picture outside a burst,
// and 1 and up number the pictures inside one. The budget is in bytes, like the size it is
// compared with.
struct BookCase {
  const char* name;
  int sharp;
  int64_t bytes;
  double budget;
  bool squeezed;
  int64_t burstBytes;
};

void PrintTo(const BookCase& c, std::ostream* os) { *os << c.name; }

class BurstBookTest : public testing::TestWithParam<BookCase> {};

// The call goes to stripe 1 of two, so the first entry of both lists must keep its initial value.
// A note that wrote to the wrong stripe, or to both, would fail here.
TEST_P(BurstBookTest, MarksSqueezedStripesAndCountsBurstBytes) {
  const BookCase& c = GetParam();
  BurstBook book(2);
  book.note(1, c.bytes, c.sharp, c.budget);
  EXPECT_EQ(book.squeezed, (std::vector<bool>{false, c.squeezed}));
  EXPECT_EQ(book.burstBytes, (std::vector<int64_t>{0, c.burstBytes}));
}

// The threshold is inclusive: 10500 of 21000 is half and marks the stripe, 10499 does not. Outside
// a burst the burst bytes stay 0 whatever the size.
INSTANTIATE_TEST_SUITE_P(
    Cases, BurstBookTest,
    testing::Values(BookCase{"ExactlyHalfTheBudget", 0, 10500, 21000, true, 0},
                    BookCase{"OneByteLess", 0, 10499, 21000, false, 0},
                    BookCase{"TheWholeBudget", 0, 21000, 21000, true, 0},
                    // Inside a burst nothing is squeezed, however big.
                    BookCase{"FirstBurstPicture", 1, 30000, 21000, false, 30000},
                    BookCase{"LaterBurstPicture", 2, 500, 21000, false, 500}),
    [](const auto& info) { return info.param.name; });

// Stripe 0 collects 40000 + 2500 = 42500 from two burst pictures. Its 15000 bytes outside a burst
// are not added, but they are over half of 21000 and so mark it squeezed. Stripe 1 has only its
// 9000 burst bytes and stays unmarked.
TEST(BurstBookTest, BurstBytesAddUpUntilCleared) {
  BurstBook book(2);
  book.note(0, 40000, 1, 21000);
  book.note(1, 9000, 1, 21000);
  book.note(0, 2500, 2, 21000);
  book.note(0, 15000, 0, 21000);
  EXPECT_EQ(book.burstBytes, (std::vector<int64_t>{42500, 9000}));
  EXPECT_EQ(book.squeezed, (std::vector<bool>{true, false}));
  book.note(2, 1, 1, 21000);  // no third stripe
  // Clearing resets the values but must keep one entry per stripe, so both lists are still two
  // long, even after the note for an index they do not have.
  book.clear();
  EXPECT_EQ(book.burstBytes, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(book.squeezed, (std::vector<bool>{false, false}));
}

// The entry of a stripe that was encoded and decoded. The parameters are the values the row text
// prints; the other fields are fixed and must not show up in any expected text.
plat::Dict decodedEntry(double psnrY, double worst, int64_t bytes, double encMs) {
  return {{"psnrY", psnrY}, {"psnrUV", 50.0}, {"worstBlockY", worst}, {"p95BlockY", 45.0},
          {"bytes", bytes}, {"encMs", encMs},  {"status", 0},         {"key", false}};
}

// psnrY is a Value and not a double so that a row can carry null when a stripe has no measured
// picture.
plat::Dict row(int64_t i, const char* kind, plat::Value psnrY, plat::Array stripes) {
  return {{"i", i}, {"kind", kind}, {"tMs", 16 * i}, {"psnrY", std::move(psnrY)}, {"stripes", std::move(stripes)}};
}

// Two rows share the kind "swipe-last" with different numbers, so the text tells which one was
// chosen. The expected texts below are worked out from these values and must change with them.
const plat::Array kRows = {
    row(0, "start", 47.5, {decodedEntry(47.0, 34.18, 14484, 48.22), decodedEntry(48.07, 38.04, 5173, 41.58)}),
    row(1, "swipe-last", 30.0, {decodedEntry(30, 20, 999, 3), decodedEntry(30, 20, 999, 3)}),
    row(2, "swipe-last", 38.27, {decodedEntry(38.1, 30.02, 412345, 7.5), decodedEntry(99.0, 99.0, 999, 7.25)}),
    // A decode that failed, and a submission the encoder refused.
    row(3, "sharpen-blink", nullptr,
        {plat::Dict{{"bytes", 14484}, {"encMs", 48.22}, {"status", 0}, {"key", true}, {"decode", "failed"}},
         decodedEntry(48.07, 38.04, 5173, 41.58)}),
    row(4, "sharpen-swipe3", nullptr,
        {plat::Dict{{"bytes", 0}, {"status", -12902}}, decodedEntry(48.07, 38.04, 5173, 41.58)}),
};

struct RowTextCase {
  const char* name;
  const char* kind;
  const char* text;
};

void PrintTo(const RowTextCase& c, std::ostream* os) { *os << c.name; }

class RowTextTest : public testing::TestWithParam<RowTextCase> {};

// Each stripe reads as PSNR/worst block, then size and encode time, in the order of the row's
// stripes.
TEST_P(RowTextTest, SummarisesTheLastRowOfItsKind) {
  EXPECT_EQ(rowText(kRows, GetParam().kind), GetParam().text);
}

// Sizes are cut to whole thousands, not rounded: 14484 gives 14kB and 999 gives 0kB. A missing
// value prints a dash in its place, so an entry without PSNR starts with -/- and one without encMs
// ends in -ms. A null picture PSNR prints <null>.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RowTextTest,
    testing::Values(
        RowTextCase{"WholeValuesKeepTheirPoint", "start", "start 47.5 dB [47.0/34.18 14kB 48.22ms, 48.07/38.04 5kB 41.58ms]"},
        RowTextCase{"TheLastRowOfTheKind", "swipe-last",
                    "swipe-last 38.27 dB [38.1/30.02 412kB 7.5ms, 99.0/99.0 0kB 7.25ms]"},
        RowTextCase{"DecodeFailed", "sharpen-blink", "sharpen-blink <null> dB [-/- 14kB 48.22ms, 48.07/38.04 5kB 41.58ms]"},
        RowTextCase{"RefusedSubmission", "sharpen-swipe3",
                    "sharpen-swipe3 <null> dB [-/- 0kB -ms, 48.07/38.04 5kB 41.58ms]"},
        RowTextCase{"NoRowOfTheKind", "sharpen-start", "sharpen-start: -"}),
    [](const auto& info) { return info.param.name; });

// The tail of every summary line over kRows: six kinds in a fixed order joined by " | ". Kinds
// with no row there, such as sharpen-start, still take their place with a dash.
constexpr const char* kKindsOfRows =
    "start 47.5 dB [47.0/34.18 14kB 48.22ms, 48.07/38.04 5kB 41.58ms] | sharpen-start: - | "
    "swipe-last 38.27 dB [38.1/30.02 412kB 7.5ms, 99.0/99.0 0kB 7.25ms] | sharpen-swipe: - | "
    "sharpen-blink <null> dB [-/- 14kB 48.22ms, 48.07/38.04 5kB 41.58ms] | "
    "sharpen-swipe3 <null> dB [-/- 0kB -ms, 48.07/38.04 5kB 41.58ms]";

// The inputs of one summary line that vary; the rows are the same for all cases, so only the head
// differs.
struct SummaryCase {
  const char* name;
  const char* codec;
  double mbps;
  const char* plan;
  bool limits;
  bool split;
  plat::Value stripeMbps;  // null: the description has none
  std::string head;        // the line up to the row texts
};

void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class SummaryLineTest : public testing::TestWithParam<SummaryCase> {};

TEST_P(SummaryLineTest, NamesTheRunThenItsRows) {
  const SummaryCase& c = GetParam();
  // A null Value is turned into a null pointer, which is how the description says it has no stripe
  // rates. Both pointers refer to objects that outlive the call.
  const std::string line = summaryLine({.codec = c.codec,
                                        .mbps = c.mbps,
                                        .planText = c.plan,
                                        .limits = c.limits,
                                        .split = c.split,
                                        .stripeMbps = c.stripeMbps.isNull() ? nullptr : &c.stripeMbps,
                                        .rows = &kRows});
  EXPECT_EQ(line, c.head + kKindsOfRows);
}

// Stripe rates are printed only with split: the Limits case has 10.1 and 9.9 but its head does not
// name them. A whole rate keeps one decimal, so 20 reads "20.0", and limits comes before split.
INSTANTIATE_TEST_SUITE_P(
    Runs, SummaryLineTest,
    testing::Values(SummaryCase{"Plain", "h264", 20, "off", false, false, nullptr, "h264 20.0 Mbit/s off: "},
                    SummaryCase{"Limits", "hevc", 12.5, "p6x8", true, false, plat::Array{10.1, 9.9},
                                "hevc 12.5 Mbit/s p6x8 limits: "},
                    SummaryCase{"Split", "h264", 12.7, "keyqp30x4", false, true, plat::Array{6.6, 6.0},
                                "h264 12.7 Mbit/s keyqp30x4 split [6.6, 6.0]: "},
                    SummaryCase{"LimitsThenSplit", "h264", 20, "p6x8", true, true, plat::Array{10.1, 9.9},
                                "h264 20.0 Mbit/s p6x8 limits split [10.1, 9.9]: "},
                    SummaryCase{"SplitWithoutStripeRates", "h264", 20, "p6x8", false, true, nullptr,
                                "h264 20.0 Mbit/s p6x8 split : "}),
    [](const auto& info) { return info.param.name; });

// The two leading spaces are part of the line. Weights are rounded, so 0.48766 becomes "0.488",
// and quoted, while the byte counts stay bare.
TEST(SplitLineTest, WeightsWithThreeDecimalsAsTextsAndBytesAsNumbers) {
  EXPECT_EQ(splitLine("sharpen-swipe", {0.51234, 0.48766}, {61234, 40111}),
            "  sharpen-swipe: split [\"0.512\", \"0.488\"] after burst bytes [61234, 40111]");
}

// The shortest accepted command line. By index: 0 codec, 1 output folder, 2 and 3 wallpapers, 4
// text file, 5 rate, 6 plans. Flags, when given, are at 7.
const std::vector<std::string> kSeven = {"h264", "/out", "a.jpg", "b.png", "t.txt", "20", "off,p6x8"};

// Takes the list by value, so kSeven itself never changes. An index inside the list replaces that
// argument; index 7 on kSeven is past its end and appends the flags.
std::vector<std::string> with(std::vector<std::string> args, size_t at, const std::string& value) {
  if (at < args.size()) {
    args[at] = value;
  } else {
    args.push_back(value);
  }
  return args;
}

struct ArgsCase {
  const char* name;
  std::vector<std::string> arguments;
  double mbps;
  std::vector<std::string> plans;
  bool limits;
  bool split;
  const char* report;
};

void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class SharpenArgsTest : public testing::TestWithParam<ArgsCase> {};

TEST_P(SharpenArgsTest, ReadsTheCommandLine) {
  const ArgsCase& c = GetParam();
  auto parsed = parseSharpenArgs(c.arguments);
  // Asserted because std::get throws on the wrong alternative. The refusal's reason is read only
  // when the assertion fails, which is just when the variant holds a refusal.
  ASSERT_TRUE(std::holds_alternative<SharpenArgs>(parsed)) << std::get<SharpenRefusal>(parsed).reason;
  const SharpenArgs& a = std::get<SharpenArgs>(parsed);
  EXPECT_EQ(a.codec, "h264");
  EXPECT_EQ(a.outDir, "/out");
  EXPECT_EQ(a.wallpaperA, "a.jpg");
  EXPECT_EQ(a.wallpaperB, "b.png");
  EXPECT_EQ(a.textFile, "t.txt");
  EXPECT_EQ(a.mbps, c.mbps);
  EXPECT_EQ(a.plans, c.plans);
  EXPECT_EQ(a.limits, c.limits);
  EXPECT_EQ(a.split, c.split);
  EXPECT_EQ(a.reportFile(), c.report);
}

// The rate in the name is cut toward zero: 12.7 gives 12 and -0.5 gives 0, not -1. A negative
// whole part keeps its sign after the separator, hence the double hyphen. Flags keep their given
// order and empty ones vanish, so "split,,limits" ends in split-limits. An empty plan list is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, SharpenArgsTest,
    testing::Values(
        ArgsCase{"SevenArguments", kSeven, 20, {"off", "p6x8"}, false, false, "/out/sharpen-h264-20.json"},
        // Every flag names the file, known or not; only known ones act.
        ArgsCase{"LimitsAndAnUnknownFlag", with(kSeven, 7, "limits,foo"), 20, {"off", "p6x8"}, true, false,
                 "/out/sharpen-h264-20-limits-foo.json"},
        ArgsCase{"SplitAndLimits", with(kSeven, 7, "split,,limits"), 20, {"off", "p6x8"}, true, true,
                 "/out/sharpen-h264-20-split-limits.json"},
        // The names carry the whole part, the report the number.
        ArgsCase{"FractionalRate", with(kSeven, 5, "12.7"), 12.7, {"off", "p6x8"}, false, false,
                 "/out/sharpen-h264-12.json"},
        ArgsCase{"NegativeFraction", with(kSeven, 5, "-0.5"), -0.5, {"off", "p6x8"}, false, false,
                 "/out/sharpen-h264-0.json"},
        ArgsCase{"LowestWholePart", with(kSeven, 5, "-9223372036854775808"), -9223372036854775808.0,
                 {"off", "p6x8"}, false, false, "/out/sharpen-h264--9223372036854775808.json"},
        ArgsCase{"EmptyPlansDropped", with(kSeven, 6, ",off,,p6x8,"), 20, {"off", "p6x8"}, false, false,
                 "/out/sharpen-h264-20.json"},
        ArgsCase{"NoPlans", with(kSeven, 6, ""), 20, {}, false, false, "/out/sharpen-h264-20.json"}),
    [](const auto& info) { return info.param.name; });

struct RefusedCase {
  const char* name;
  std::vector<std::string> arguments;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class SharpenArgsRefusalTest : public testing::TestWithParam<RefusedCase> {};

// Checks only that the arguments are refused, not the wording of the reason.
TEST_P(SharpenArgsRefusalTest, Refuses) {
  EXPECT_TRUE(std::holds_alternative<SharpenRefusal>(parseSharpenArgs(GetParam().arguments)));
}

// Six arguments are kSeven without its plans. The last three rates are finite numbers and fail
// only on the 64-bit range: -2^63 is accepted in the table above, while 2^63 and -1e19 are out.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, SharpenArgsRefusalTest,
    testing::Values(RefusedCase{"SixArguments", std::vector<std::string>(kSeven.begin(), kSeven.end() - 1)},
                    RefusedCase{"RateNaN", with(kSeven, 5, "nan")}, RefusedCase{"RateInf", with(kSeven, 5, "inf")},
                    RefusedCase{"RateMinusInf", with(kSeven, 5, "-inf")},
                    RefusedCase{"RateWord", with(kSeven, 5, "fast")},
                    // 2^63: the first whole part no 64-bit integer holds.
                    RefusedCase{"RateOfTwoToThe63", with(kSeven, 5, "9223372036854775808")},
                    RefusedCase{"RateBeyondEveryInteger", with(kSeven, 5, "1e300")},
                    RefusedCase{"RateBelowEveryInteger", with(kSeven, 5, "-1e19")}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pelio
