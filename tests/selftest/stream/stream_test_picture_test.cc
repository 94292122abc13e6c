// The stream self-test's frames: the frame code word and where it lands (read
// back by the sender's own reader from both stripes at scale 2), the bar's
// positions up to the last one, the noise's blocks and its sliding window,
// and the still periods of the bursts, tiny and huge periods included.

#include "selftest/stream_test_picture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "peers/sender/big_code.h"
#include "platform/media/pixel_buffer.h"

namespace pelio {
namespace {

using plat::media::PixelBuffer;
using plat::media::PixelBufferRef;

// A failed creation is recorded with EXPECT because gtest's ASSERT macros return from the function
// without a value and so need one that returns void.
PixelBufferRef picture() {
  auto made = PixelBuffer::create(plat::media::kPixelFormat420v, kStreamTestWidth, kStreamTestHeight);
  EXPECT_TRUE(made);
  return made.buffer;
}

// Rows lie bytesPerRow apart, which may be more than the width, so the index uses the stride.
// Nothing checks the bounds: callers keep x and y inside the picture.
uint8_t lumaAt(const PixelBuffer& pb, int64_t x, int64_t y) {
  return pb.baseAddressOfPlane(0)[static_cast<size_t>(y) * pb.bytesPerRowOfPlane(0) + static_cast<size_t>(x)];
}

// The rows from `top` down as a picture of their own, as the second
// stripe's decoder sees them.
PixelBufferRef rowsFrom(const PixelBuffer& pb, int64_t top) {
  // `top` has to be even: a chroma row of 4:2:0 covers two luma rows, so top 960 skips 960 luma
  // rows but 480 chroma rows. Both planes keep the source's stride.
  const auto t = static_cast<size_t>(top);
  std::vector<plat::media::PlaneSpec> planes = {
      {pb.baseAddressOfPlane(0) + t * pb.bytesPerRowOfPlane(0), pb.widthOfPlane(0), pb.heightOfPlane(0) - t,
       pb.bytesPerRowOfPlane(0)},
      {pb.baseAddressOfPlane(1) + t / 2 * pb.bytesPerRowOfPlane(1), pb.widthOfPlane(1), pb.heightOfPlane(1) - t / 2,
       pb.bytesPerRowOfPlane(1)}};
  auto made = PixelBuffer::createWithPlanarBytes(plat::media::kPixelFormat420v, pb.width(), pb.height() - t, planes);
  EXPECT_TRUE(made);
  return made.buffer;
}

TEST(StreamTestCodeWord, CarriesTheLow24BitsAndXorsToA5) {
  struct Case {
    uint64_t n;
    uint32_t low;
  };
  // The top byte makes the four bytes XOR to 0xA5. For n = 0 the word is 0xA5000000, and for
  // 0xABCDEF the top byte is 0xAB ^ 0xCD ^ 0xEF ^ 0xA5 = 0x2C. Bits of n above the 24th are
  // dropped, so 2^24 + 5 carries 5.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{0xABCDEF, 0xABCDEF}, Case{1u << 24, 0}, Case{(1u << 24) + 5, 5},
                       Case{std::numeric_limits<uint64_t>::max(), 0xFFFFFF}}) {
    const uint32_t w = streamTestCodeWord(c.n);
    EXPECT_EQ(w & 0xFFFFFF, c.low) << c.n;
    EXPECT_EQ((w ^ (w >> 8) ^ (w >> 16) ^ (w >> 24)) & 0xFF, 0xA5u) << c.n;
  }
}

TEST(StreamTestFrame, TheCodeReadsBackFromBothStripesAtScale2) {
  auto pb = picture();
  for (uint64_t n : {uint64_t{0}, uint64_t{183}, uint64_t{0x123456}, uint64_t{(1u << 24) + 7}}) {
    drawStreamTestFrame(*pb, n, nullptr);
    EXPECT_EQ(peers::readBigCode(*pb, 2.0, 0), n & 0xFFFFFF) << n;
    EXPECT_EQ(peers::readBigCode(*rowsFrom(*pb, 960), 2.0, 0), n & 0xFFFFFF) << n;
  }
  // Cells are 48 x 48 of 235 (a set bit) or 16; frame 100's bar (x 1600)
  // lies right of them.
  drawStreamTestFrame(*pb, 100, nullptr);
  // The word is 0xC1000064: bits 0 and 1 are clear and bit 31 is set, so the cells looked at below
  // include both luma values. Bit 0 is the leftmost cell.
  const uint32_t w = streamTestCodeWord(100);
  for (int64_t top : kCodeTops) {
    for (int j : {0, 1, 31}) {
      const uint8_t want = (w >> j) & 1 ? kCodeOn : kCodeOff;
      EXPECT_EQ(lumaAt(*pb, 32 + 48 * j, top), want) << j;
      EXPECT_EQ(lumaAt(*pb, 32 + 48 * j + 47, top + 47), want) << j;
    }
    // One pixel beyond each edge of the strip is still background. The 32 cells span x 32 to 1567.
    EXPECT_EQ(lumaAt(*pb, 31, top), 128);
    EXPECT_EQ(lumaAt(*pb, 32 + 48 * 32, top), 128);
    EXPECT_EQ(lumaAt(*pb, 32, top - 1), 128);
    EXPECT_EQ(lumaAt(*pb, 32, top + 48), 128);
  }
}

TEST(StreamTestFrame, TheBarMovesSixteenPixelsAFrameOver184Positions) {
  auto pb = picture();
  struct Case {
    uint64_t n;
    int64_t left;
  };
  // 183 × 16 = 2928 is the last position, and frame 184 starts again at 0.
  for (const Case c : {Case{0, 0}, Case{1, 16}, Case{183, 2928}, Case{184, 0}, Case{185, 16}}) {
    drawStreamTestFrame(*pb, c.n, nullptr);
    for (int64_t y : {int64_t{0}, int64_t{1000}, kStreamTestHeight - 1}) {
      EXPECT_EQ(lumaAt(*pb, c.left, y), kBarLuma) << c.n;
      EXPECT_EQ(lumaAt(*pb, c.left + kBarWidth - 1, y), kBarLuma) << c.n;
      EXPECT_EQ(lumaAt(*pb, c.left + kBarWidth, y), 128) << c.n;
      // At left 0 there is no pixel before the bar; x - 1 would index outside the row.
      if (c.left > 0) {
        EXPECT_EQ(lumaAt(*pb, c.left - 1, y), 128) << c.n;
      }
    }
  }
  // The chroma plane stays neutral.
  const uint8_t* chroma = pb->baseAddressOfPlane(1);
  // Each chroma sample is two interleaved bytes, so a row holds twice the plane's width in bytes.
  // The first row is the one read.
  for (size_t i = 0; i < 2 * pb->widthOfPlane(1); ++i) ASSERT_EQ(chroma[i], 128) << i;
}

TEST(StreamTestNoise, BlocksOfFourByFourFromTheRandomSource) {
  uint32_t next = 0;
  // A source that counts through every value in turn.
  StreamTestNoise noise = StreamTestNoise::random([&](uint32_t k) { return next++ % k; });
  // Blocks are drawn left to right, then band by band, one call each. A draw r in 0..175 gives
  // luma 40 + r, so block 175 is 215 and block 176 wraps to 40.
  const int64_t blocksPerRow = StreamTestNoise::kRowBytes / 4;
  auto value = [&](int64_t x, int64_t y) { return noise.row(y)[x]; };
  EXPECT_EQ(value(0, 0), 40);
  EXPECT_EQ(value(3, 3), 40);
  EXPECT_EQ(value(4, 0), 41);
  EXPECT_EQ(value(4 * 175, 0), 215);
  EXPECT_EQ(value(4 * 176, 0), 40);
  EXPECT_EQ(value(0, 4), 40 + blocksPerRow % 176);
  // The last band holds rows 1888 and 1889 only.
  EXPECT_EQ(value(0, 1888), value(0, 1889));
  EXPECT_NE(value(0, 1887), value(0, 1888));
  // 1890 rows make 472 full bands of four and one of two, hence 473 bands, with one draw per
  // block.
  EXPECT_EQ(next, uint32_t(blocksPerRow * 473));

  StreamTestNoise system = StreamTestNoise::random();
  // Steps of 97 and 13 are not multiples of 4, so the samples fall on differing places within the
  // blocks.
  for (int64_t y = 0; y < kStreamTestHeight; y += 97)
    for (int64_t x = 0; x < StreamTestNoise::kRowBytes; x += 13) {
      ASSERT_GE(system.row(y)[x], 40);
      ASSERT_LE(system.row(y)[x], 215);
    }
}

TEST(StreamTestFrame, TheNoiseSlidesSixteenPixelsLeftAFrame) {
  StreamTestNoise noise = StreamTestNoise::random();
  auto pb = picture();
  struct Case {
    uint64_t n;
    int64_t from;
  };
  // 16 × 189 = 3024: frame 189 shows frame 0's window again.
  for (const Case c : {Case{0, 0}, Case{1, 16}, Case{188, 3008}, Case{189, 0}, Case{190, 16}}) {
    drawStreamTestFrame(*pb, c.n, &noise);
    // The bar repeats after 184 frames and the noise after 189, so frame 189 shows window 0 again
    // but with its bar at 5 × 16 = 80.
    const int64_t barLeft = static_cast<int64_t>(c.n % kBarPositions) * kBarStep;
    for (int64_t y : {int64_t{0}, int64_t{500}, kStreamTestHeight - 1}) {
      // These columns lie outside the code cells' x range of 32 to 1567, so noise or the bar is
      // all that can be there.
      for (int64_t x : {int64_t{0}, int64_t{1700}, kStreamTestWidth - 1}) {
        if (x >= barLeft && x < barLeft + kBarWidth) continue;
        EXPECT_EQ(lumaAt(*pb, x, y), noise.row(y)[c.from + x]) << c.n << " " << x << "," << y;
      }
    }
  }
}

TEST(StillPeriods, OddWholePeriodsAreStill) {
  struct Case {
    uint64_t n;
    double periodS;
    bool still;
  };
  const double tiny = std::numeric_limits<double>::denorm_min();
  // At 120 frames a second, a period of 0.5 s is 60 frames: frame 60 is in period 1, which is
  // still, and frame 120 in period 2, which is not. Zero, negative and NaN periods are never
  // still. With the tiny ones the period index is far beyond any integer type, or infinite as a
  // double, and the answer must still be false.
  for (const Case c : {Case{0, 1, false}, Case{119, 1, false}, Case{120, 1, true}, Case{239, 1, true},
                       Case{240, 1, false}, Case{59, 0.5, false}, Case{60, 0.5, true}, Case{120, 0.5, false},
                       Case{120, 0, false}, Case{120, -1, false}, Case{1, 1e-300, false}, Case{1, tiny, false},
                       Case{std::numeric_limits<uint64_t>::max(), tiny, false}, Case{1'000'000, 1e300, false},
                       Case{120, std::numeric_limits<double>::quiet_NaN(), false}}) {
    EXPECT_EQ(inStillPeriod(c.n, c.periodS), c.still) << c.n << " " << c.periodS;
  }
}

}  // namespace
}  // namespace pelio
