/*
 * Checks the arithmetic that carries damage from the display to an output picture. Region gathers
 * changed rectangles and merges them, alignEven and clipRect fit them to the picture,
 * OutputGeometry maps them into output coordinates, and scaleInto writes the pixels of a given
 * output rectangle.
 */
#include "platform/capture/region.h"

#include <gtest/gtest.h>

#include "platform/capture/frame_scaler.h"

namespace plat::cap {
namespace {

TEST(Region, OverlappingRectanglesOfAMoveMergeIntoOne) {
  Region r;
  r.add(RectPx{100, 100, 200, 100});
  r.add(RectPx{108, 100, 200, 100});  // the same window 8 px further
  ASSERT_EQ(r.rects().size(), 1u);
  // The inputs span x 100..300 and 108..308, so the union is 100..308, 208 wide.
  EXPECT_EQ(r.rects()[0], (RectPx{100, 100, 208, 100}));
}

TEST(Region, DistantRectanglesStaySeparateAndContainedOnesVanish) {
  Region r;
  r.add(RectPx{0, 0, 10, 10});
  r.add(RectPx{500, 500, 10, 10});
  r.add(RectPx{2, 2, 4, 4});
  // Neither this zero-width rectangle nor the contained one before it counts, which leaves 2 × 10
  // × 10 = 200.
  r.add(RectPx{0, 0, 0, 5});
  EXPECT_EQ(r.rects().size(), 2u);
  EXPECT_EQ(r.area(), 200);
}

TEST(Region, ManyRectanglesCollapseIntoTheirBox) {
  Region r;
  // Runs kMaxRects + 1 times with disjoint rectangles, so the last one overflows the list.
  for (int i = 0; i <= int(Region::kMaxRects); ++i) r.add(RectPx{i * 20, 0, 5, 5});
  ASSERT_EQ(r.rects().size(), 1u);
  EXPECT_EQ(r.rects()[0], (RectPx{0, 0, int(Region::kMaxRects) * 20 + 5, 5}));
}

TEST(Region, AlignEvenKeepsAnOddLastRowAndColumn) {
  EXPECT_EQ(alignEven(RectPx{3, 5, 4, 2}, 100, 100), (RectPx{2, 4, 6, 4}));
  // The right edge 96 + 3 = 99 is the picture's own edge, so it is not rounded up to 100.
  EXPECT_EQ(alignEven(RectPx{96, 96, 3, 3}, 99, 99), (RectPx{96, 96, 3, 3}));
  EXPECT_EQ(clipRect(RectPx{-5, -5, 10, 10}, 4, 4), (RectPx{0, 0, 4, 4}));
  EXPECT_TRUE(clipRect(RectPx{10, 10, 5, 5}, 4, 4).isEmpty());
}

TEST(OutputGeometry, MapsDamageIntoTheOutputWithTheFilterFootprint) {
  OutputGeometry same = OutputGeometry::make(128, 80, 128, 80, false);
  EXPECT_TRUE(same.identity());
  EXPECT_EQ(same.toOutput(RectPx{10, 10, 20, 20}), (RectPx{10, 10, 20, 20}));

  OutputGeometry half = OutputGeometry::make(128, 80, 64, 40, false);
  EXPECT_FALSE(half.identity());
  EXPECT_EQ(half.content, (RectPx{0, 0, 64, 40}));
  // Halving 10..30 gives 5..15; the expected 4..16 is a pixel wider on both sides.
  EXPECT_EQ(half.toOutput(RectPx{10, 10, 20, 20}), (RectPx{4, 4, 12, 12}));

  OutputGeometry fit = OutputGeometry::make(128, 80, 64, 64, true);
  // The content is 64×40 in a 64×64 output, and the 24 spare rows are split into 12 above and 12
  // below.
  EXPECT_EQ(fit.content, (RectPx{0, 12, 64, 40}));
  EXPECT_TRUE(fit.toOutput(RectPx{0, 0, 128, 80}).y >= 12);
}

TEST(FrameScaler, HalvingAveragesAndBordersAreBlack) {
  // 4×2 source: left half white, right half black.
  uint32_t src[8];
  for (int i = 0; i < 8; ++i) src[i] = (i % 4) < 2 ? 0xFFFFFFFFu : 0xFF000000u;
  uint32_t dst[2 * 3] = {};
  OutputGeometry g = OutputGeometry::make(4, 2, 2, 3, true);  // one content row, borders above/below
  ASSERT_EQ(g.content, (RectPx{0, 1, 2, 1}));
  scaleInto(g, reinterpret_cast<uint8_t*>(src), 16, reinterpret_cast<uint8_t*>(dst), 8, {0, 0, 2, 3});
  // The output is two pixels wide, so index 0 is in the top border, 2 and 3 form the content row,
  // and 4 is in the bottom border.
  EXPECT_EQ(dst[0], 0xFF000000u);  // border
  EXPECT_EQ(dst[2], 0xFFFFFFFFu);  // white half
  EXPECT_EQ(dst[3], 0xFF000000u);  // black half
  EXPECT_EQ(dst[4], 0xFF000000u);  // border
}

}  // namespace
}  // namespace plat::cap
