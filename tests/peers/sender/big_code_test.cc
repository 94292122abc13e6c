// Reading the big visual frame code from decoded luma: where the cells are
// at different scales, in a stripe that starts below the top, the XOR check,
// and a picture too narrow or a stripe without the code row.

#include "peers/sender/big_code.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/peers/sender/stripe_stream.h"

namespace pelio::peers {
namespace {

namespace media = plat::media;

// A stripe of the picture from row `top`, h rows, with the word's cells drawn
// the way a scaled test picture shows them (24 x 24 points per cell).
media::PixelBufferRef stripeWithCode(size_t width, size_t h, int64_t top, double scale, uint32_t word) {
  auto made = media::PixelBuffer::create(media::kPixelFormat420v, width, h);
  media::PixelBuffer& pb = *made.buffer;
  for (size_t r = 0; r < h; ++r) std::memset(pb.baseAddressOfPlane(0) + r * pb.bytesPerRowOfPlane(0), 128, width);
  for (int i = 0; i < 32; ++i) {
    uint8_t v = (word >> i) & 1 ? 235 : 16;
    for (int64_t y = int64_t(std::floor(scale * 40)); y < int64_t(std::floor(scale * 64)); ++y) {
      if (y - top < 0 || y - top >= int64_t(h)) continue;
      for (auto x = int64_t(std::floor(scale * (16 + 24 * i))); x < int64_t(std::floor(scale * (40 + 24 * i))); ++x) {
        if (x < int64_t(width)) pb.baseAddressOfPlane(0)[size_t(y - top) * pb.bytesPerRowOfPlane(0) + size_t(x)] = v;
      }
    }
  }
  return made.buffer;
}

TEST(BigCode, ReadsTheCodeWhereverTheStripeAndScalePutIt) {
  struct Case {
    double scale;
    size_t width;
    size_t h;
    int64_t top;
    uint32_t code;
    bool readable;
  } cases[] = {
      {1, 800, 96, 0, 123456, true},
      {2, 1600, 200, 0, 0xABCDEF, true},
      {1.5, 1200, 120, 0, 7, true},
      {2, 1600, 100, 80, 42, true},      // the code row 104 lies in a stripe from row 80
      {2, 1600, 80, 0, 42, false},       // the code row lies below this stripe
      {1, 772, 96, 0, 5, false},         // the last cell at x = 772 lies outside
      {1, 773, 96, 0, 5, true},
  };
  for (const Case& c : cases) {
    auto pb = stripeWithCode(c.width, c.h, c.top, c.scale, test::codeWord(c.code));
    auto got = readBigCode(*pb, c.scale, c.top);
    if (c.readable) {
      ASSERT_TRUE(got) << "scale " << c.scale << " width " << c.width;
      EXPECT_EQ(*got, c.code);
    } else {
      EXPECT_FALSE(got) << "scale " << c.scale << " width " << c.width << " top " << c.top;
    }
  }
}

TEST(BigCode, AWordThatFailsTheXorCheckIsNoCode) {
  auto pb = stripeWithCode(800, 96, 0, 1, test::codeWord(99) ^ 0x01000000);
  EXPECT_FALSE(readBigCode(*pb, 1, 0));
  auto grey = stripeWithCode(800, 96, 0, 1, 0);  // all cells dark: XOR 0
  EXPECT_FALSE(readBigCode(*grey, 1, 0));
}

}  // namespace
}  // namespace pelio::peers
