/*
 * Runs tables of pictures and cuts through validStripeLayout, which judges a finished list of
 * stripes, and streamStripes, which picks the list from the stream's arguments and the picture
 * height. A usable "stripeHeights" argument is kept as asked, and an unusable one gives the same
 * cut as no argument. The last test joins the two: what streamStripes picks by default must pass
 * validStripeLayout.
 */
#include "stream/stripe_spec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelio {
namespace {

using Stripes = std::vector<StripeSpec>;

struct LayoutCase {
  std::string name;
  int64_t width, height;
  Stripes stripes;
  bool valid;
};

TEST(StripeLayout, ValidLayouts) {
  // Several refused rows add up to the full height, so a check of the sum alone would let them
  // pass. In "overlapping stripes" 544 + 536 is 1080, but the second stripe starts at 540 and not
  // at 544. In "negative second stripe" 1082 - 2 is 1080 as well.
  const std::vector<LayoutCase> cases = {
      {"one full stripe", 1920, 1080, {{0, 1080}}, true},
      {"default two-stripe cut", 1920, 1080, {{0, 544}, {544, 536}}, true},
      {"even split", 1920, 1080, {{0, 540}, {540, 540}}, true},
      {"largest picture", 16384, 16384, {{0, 16384}}, true},
      {"smallest picture", 2, 2, {{0, 2}}, true},
      {"odd width", 1921, 1080, {{0, 1080}}, false},
      {"odd height", 1920, 1081, {{0, 1081}}, false},
      {"width too large", 16386, 1080, {{0, 1080}}, false},
      {"height too large", 1920, 16386, {{0, 16386}}, false},
      {"zero width", 0, 1080, {{0, 1080}}, false},
      {"negative width", -2, 1080, {{0, 1080}}, false},
      {"no stripes", 1920, 1080, {}, false},
      {"three stripes", 1920, 1080, {{0, 360}, {360, 360}, {720, 360}}, false},
      {"first not at row 0", 1920, 1080, {{2, 1080}}, false},
      {"one stripe short of the height", 1920, 1080, {{0, 1078}}, false},
      {"odd stripe heights", 1920, 1080, {{0, 541}, {541, 539}}, false},
      {"gap between stripes", 1920, 1080, {{0, 540}, {542, 540}}, false},
      {"overlapping stripes", 1920, 1080, {{0, 544}, {540, 536}}, false},
      {"heights not adding up", 1920, 1080, {{0, 544}, {544, 530}}, false},
      {"empty second stripe", 1920, 1080, {{0, 1080}, {1080, 0}}, false},
      {"negative second stripe", 1920, 1080, {{0, 1082}, {1082, -2}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validStripeLayout(c.width, c.height, c.stripes), c.valid) << c.name;
  }
}

// Takes an untyped array, so the cases can also pass doubles, texts or a wrong number of elements.
plat::Dict heights(plat::Array list) { return plat::Dict{{"stripeHeights", plat::Value(std::move(list))}}; }

struct CutCase {
  std::string name;
  plat::Dict args;
  int64_t height;
  Stripes expected;
};

TEST(StripeLayout, StreamStripes) {
  const Stripes cut1080 = {{0, 544}, {544, 536}};
  // The default cut starts at 800 rows, and its first stripe is half the height brought up to a
  // multiple of 16. For 1080 rows, half is 540, the next multiple is 544, and 536 rows remain. For
  // 800 rows, half is 400, which is already 25 * 16.
  const std::vector<CutCase> cases = {
      {"1080 rows default", {}, 1080, cut1080},
      {"2160 rows default", {}, 2160, {{0, 1088}, {1088, 1072}}},
      {"800 rows default", {}, 800, {{0, 400}, {400, 400}}},
      {"799 rows: one stripe", {}, 799, {{0, 799}}},
      {"720 rows: one stripe", {}, 720, {{0, 720}}},
      {"asked even split", heights({540, 540}), 1080, {{0, 540}, {540, 540}}},
      {"asked unequal split kept in order", heights({600, 480}), 1080, {{0, 600}, {600, 480}}},
      {"asked one stripe", heights({1080}), 1080, {{0, 1080}}},
      {"asked one stripe below 800 rows", heights({720}), 720, {{0, 720}}},
      {"odd heights fall back", heights({541, 539}), 1080, cut1080},
      {"zero height falls back", heights({1080, 0}), 1080, cut1080},
      {"three elements fall back", heights({360, 360, 360}), 1080, cut1080},
      {"empty list falls back", heights({}), 1080, cut1080},
      {"not adding up falls back", heights({540, 530}), 1080, cut1080},
      {"above the height falls back", heights({1082, -2}), 1080, cut1080},
      {"doubles fall back", heights({540.0, 540.0}), 1080, cut1080},
      {"texts fall back", heights({"540", "540"}), 1080, cut1080},
      {"not a list falls back", plat::Dict{{"stripeHeights", plat::Value(540)}}, 1080, cut1080},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(streamStripes(c.args, c.height), c.expected) << c.name;
  }
}

// Heights near the top of the range must fall back, not overflow their sum
// (UBSan reports the overflow).
TEST(StripeLayout, HugeHeightsFallBackWithoutOverflow) {
  // Even, so a test for odd heights cannot refuse it before the sum is formed.
  const int64_t big = INT64_MAX - 1;
  Stripes stripes = streamStripes(heights({big, big}), big);
  ASSERT_EQ(stripes.size(), 2u);
  EXPECT_EQ(stripes[0].y, 0);
  EXPECT_EQ(stripes[0].h % 16, 0);
  EXPECT_EQ(stripes[0].h + stripes[1].h, big);
}

TEST(StripeLayout, DefaultCutIsAValidLayout) {
  // Even heights only, since an odd picture height is never a valid layout.
  for (int64_t height = 2; height <= 4320; height += 2) {
    Stripes stripes = streamStripes({}, height);
    EXPECT_TRUE(validStripeLayout(1920, height, stripes)) << height;
    if (stripes.size() == 2) {
      // A single stripe is exempt: it takes the whole height, such as 722, whatever the remainder.
      EXPECT_EQ(stripes[0].h % 16, 0) << height;
    }
  }
}

}  // namespace
}  // namespace pelio
