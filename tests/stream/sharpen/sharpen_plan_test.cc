/*
 * Checks the text syntax of SharpenPlan in both directions: tables of strings go through parse and
 * tables of plans through description, and a last test chains the two. Plans are compared as whole
 * values, so a wrong key flag, factor, maxQP or frame count fails the row. The PrintTo overload
 * makes such a failure readable.
 */
#include "stream/sharpen_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace pelio {

// Found by the test framework through the argument's namespace.
void PrintTo(const SharpenPlan& p, std::ostream* os) {
  *os << "{key " << p.key << ", factor " << p.factor << ", maxQP " << p.maxQP << ", frames " << p.frames << "}";
}

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// The values a text leaves unset are factor 1, maxQP 0 and frames 1, so "+" alone, which has no
// pieces, reads as plan(false, 1, 0, 1).
SharpenPlan plan(bool key, double factor, int64_t maxQP, int64_t frames) { return {key, factor, maxQP, frames}; }

TEST(SharpenPlan, ReadsTexts) {
  struct Case {
    std::string text;
    std::optional<SharpenPlan> expected;
  };
  // A later piece overrides an earlier one field by field: "keyqp30+p3x2" keeps the key flag and
  // 30 but ends with factor 3. The count after "x" belongs to the whole text and may have its own
  // sign, so "p6x+8" means 8 frames. In "p0x1p3" the x is part of a hexadecimal number, 1 times 2
  // to the power 3, hence factor 8 and one frame.
  const std::vector<Case> cases = {
      {"p6x8", plan(false, 6, 0, 8)},
      {"keyqp30x4", plan(true, 1, 30, 4)},
      {"key2+qp28", plan(true, 2, 28, 1)},
      {"x8", plan(false, 1, 0, 8)},
      {"+", plan(false, 1, 0, 1)},
      {"++p2++", plan(false, 2, 0, 1)},
      {"p2+p3", plan(false, 3, 0, 1)},
      {"qp20+key4", plan(true, 4, 20, 1)},
      {"keyqp30+p3x2", plan(true, 3, 30, 2)},
      {"p2.5", plan(false, 2.5, 0, 1)},
      {"p.5", plan(false, 0.5, 0, 1)},
      {"p1e3", plan(false, 1000, 0, 1)},
      {"p-1", plan(false, -1, 0, 1)},
      {"p0", plan(false, 0, 0, 1)},
      {"qp-5", plan(false, 1, -5, 1)},
      {"p6x+8", plan(false, 6, 0, 8)},
      {"p6x08", plan(false, 6, 0, 8)},
      {"pinf", plan(false, kInf, 0, 1)},
      {"pINF", plan(false, kInf, 0, 1)},
      {"p-Infinity", plan(false, -kInf, 0, 1)},
      {"p1e999", plan(false, kInf, 0, 1)},
      {"p1e-999", plan(false, 0, 0, 1)},
      {"p0x1p3", plan(false, 8, 0, 1)},
      // No plan:
      {"", std::nullopt},
      {"off", std::nullopt},
      {"none", std::nullopt},
      {"Off", std::nullopt},
      {"P6x8", std::nullopt},
      {"p6x0", std::nullopt},
      {"p6x-2", std::nullopt},
      {"p6x8x2", std::nullopt},
      {"key", std::nullopt},
      {"keyqp", std::nullopt},
      {"qp", std::nullopt},
      {"p", std::nullopt},
      {"key+qp30", std::nullopt},
      {"qp2.5", std::nullopt},
      {"keyp2", std::nullopt},
      {"p 6", std::nullopt},
      {"p6 ", std::nullopt},
      {" p6", std::nullopt},
      {"p+6", std::nullopt},  // "+" parts pieces: "p" and "6"
      {"qp+5", std::nullopt},
      {"p+-6", std::nullopt},
      {"p--6", std::nullopt},
      {"p0x", std::nullopt},
      {"p6+bogus", std::nullopt},
      {"qp99999999999999999999", std::nullopt},
      {"x99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes make leading and trailing spaces visible in a failure message.
    EXPECT_EQ(SharpenPlan::parse(c.text), c.expected) << '"' << c.text << '"';
  }
  // NaN compares unequal to itself, so this text can't be a row of the table above.
  auto nan = SharpenPlan::parse("pnan");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->factor));
}

TEST(SharpenPlan, TextForm) {
  struct Case {
    SharpenPlan plan;
    std::string text;
  };
  // Defaults are left out: no "x1", no factor after "key" when it is 1, and no qp piece for a
  // maxQP of 0 or below, as the row with -3 shows.
  const std::vector<Case> cases = {
      {plan(false, 6, 0, 8), "p6.0x8"},
      {plan(true, 2, 28, 1), "key2.0+qp28"},
      {plan(false, 1, 0, 1), "p1.0"},
      {plan(true, 1, 30, 1), "key+qp30"},
      {plan(true, 1, 0, 4), "keyx4"},
      {plan(false, 2.5, -3, 1), "p2.5"},
      {plan(false, 1e20, 0, 2), "p1e+20x2"},
      {plan(false, kInf, 0, 1), "pinf"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.plan.description(), c.text);
  auto standard = SharpenPlan::parse(defaultSharpen);
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->description(), "p6.0x8");
}

// The text form of a plan with a factor reads back as the same plan.
TEST(SharpenPlan, TextFormReadsBack) {
  // The comparison is exact, so 0.1 and 1e-7 need enough digits in the text to give back the same
  // double. Two kinds of plan can't take part: "key+qp30" is refused by parse, and a negative
  // maxQP is dropped from the text and would come back as 0.
  for (const SharpenPlan& p : {plan(false, 6, 0, 8), plan(true, 2, 28, 1), plan(false, 0.1, 51, 3),
                               plan(true, 1e-7, 0, 2), plan(false, 1, 0, 1)}) {
    EXPECT_EQ(SharpenPlan::parse(p.description()), p) << p.description();
  }
}

}  // namespace
}  // namespace pelio
