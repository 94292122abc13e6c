// Frames and the swipe between two desktops: which bytes of which picture
// land where for the offsets that matter, Cb/Cr pairs kept whole, and
// the copy into a pixel buffer whose rows are longer than the picture's.

#include <gtest/gtest.h>

#include <cstring>

#include "platform/core/knob.h"
#include "platform/media/pixel_buffer.h"
#include "selftest/frame.h"

namespace pelio::test {
namespace {

// Every byte tells its column and which picture it came from: luma
// (column mod 200) + base; chroma Cb = pair mod 100 + base, Cr the same + 100.
Frame patterned(uint8_t base) {
  Frame f;
  for (int64_t r = 0; r < kFrameHeight; ++r)
    for (int64_t x = 0; x < kFrameWidth; ++x) f.luma[size_t(r * kFrameWidth + x)] = uint8_t(base + x % 200);
  for (int64_t c = 0; c < kFrameHeight / 2; ++c)
    for (int64_t p = 0; p < kFrameWidth / 2; ++p) {
      f.chroma[size_t(c * kFrameWidth + 2 * p)] = uint8_t(base + p % 100);
      f.chroma[size_t(c * kFrameWidth + 2 * p + 1)] = uint8_t(base + 100 + p % 100);
    }
  return f;
}

struct SwipeCase {
  int64_t offset;
  int64_t shift;  // the even offset the swipe actually uses
};

TEST(Swipe, Offsets) {
  const Frame from = patterned(1), to = patterned(51);
  const SwipeCase cases[] = {{0, 0}, {1, 0}, {2, 2}, {1920, 1920}, {1921, 1920}, {3839, 3838}, {3840, 3840}};
  Frame out;
  for (const auto& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset));
    swipe(from, to, c.offset, out);
    const int64_t s = c.shift;
    for (int64_t row : {int64_t(0), kFrameHeight - 1}) {
      const uint8_t* got = out.lumaRow(row);
      for (int64_t x = 0; x < kFrameWidth; ++x) {
        const uint8_t want = x < kFrameWidth - s ? from.lumaRow(row)[x + s] : to.lumaRow(row)[x - (kFrameWidth - s)];
        ASSERT_EQ(got[x], want) << "luma row " << row << " column " << x;
      }
    }
    for (int64_t crow : {int64_t(0), kFrameHeight / 2 - 1}) {
      const uint8_t* got = out.chromaRow(crow);
      for (int64_t b = 0; b < kFrameWidth; ++b) {
        const uint8_t want =
            b < kFrameWidth - s ? from.chromaRow(crow)[b + s] : to.chromaRow(crow)[b - (kFrameWidth - s)];
        ASSERT_EQ(got[b], want) << "chroma row " << crow << " byte " << b;
      }
    }
  }
}

TEST(Swipe, EndsReproduceEachPicture) {
  const Frame from = patterned(1), to = patterned(51);
  Frame out;
  swipe(from, to, 0, out);
  EXPECT_TRUE(out.luma == from.luma && out.chroma == from.chroma);
  swipe(from, to, 1, out);
  EXPECT_TRUE(out.luma == from.luma && out.chroma == from.chroma);
  swipe(from, to, 3840, out);
  EXPECT_TRUE(out.luma == to.luma && out.chroma == to.chroma);
  // Out-of-range offsets are held at the ends.
  swipe(from, to, -5, out);
  EXPECT_TRUE(out.luma == from.luma);
  swipe(from, to, 99999, out);
  EXPECT_TRUE(out.luma == to.luma);
}

TEST(Swipe, HalfWayShowsRightHalfThenLeftHalf) {
  const Frame from = patterned(1), to = patterned(51);
  Frame out;
  swipe(from, to, 1921, out);
  // The from picture's column 1920 is now the first; the to picture's
  // column 0 follows at 1920. Cb of pair 960 leads the chroma row.
  EXPECT_EQ(out.lumaRow(7)[0], from.lumaRow(7)[1920]);
  EXPECT_EQ(out.lumaRow(7)[1919], from.lumaRow(7)[3839]);
  EXPECT_EQ(out.lumaRow(7)[1920], to.lumaRow(7)[0]);
  EXPECT_EQ(out.lumaRow(7)[3839], to.lumaRow(7)[1919]);
  EXPECT_EQ(out.chromaRow(3)[0], uint8_t(1 + 960 % 100));        // Cb of from's pair 960
  EXPECT_EQ(out.chromaRow(3)[1], uint8_t(1 + 100 + 960 % 100));  // its Cr
  EXPECT_EQ(out.chromaRow(3)[1920], uint8_t(51));                // Cb of to's pair 0
}

TEST(Swipe, ReusesTheOutputsStorageAndGrowsAnEmptyOne) {
  const Frame from = patterned(1), to = patterned(51);
  Frame out;
  const uint8_t* luma = out.luma.data();
  const uint8_t* chroma = out.chroma.data();
  for (int64_t x = 0; x <= 3840; x += 120) swipe(from, to, x, out);
  EXPECT_EQ(out.luma.data(), luma);
  EXPECT_EQ(out.chroma.data(), chroma);

  Frame empty;
  empty.luma.clear();
  empty.chroma.clear();
  swipe(from, to, 2, empty);
  ASSERT_EQ(empty.luma.size(), size_t(kFrameWidth * kFrameHeight));
  ASSERT_EQ(empty.chroma.size(), size_t(kFrameWidth * kFrameHeight / 2));
  EXPECT_EQ(empty.lumaRow(kFrameHeight - 1)[0], from.lumaRow(0)[2]);
}

TEST(Swipe, FrameIsAValue) {
  Frame a = patterned(1);
  Frame b = a;
  b.luma[0] = 0;
  b.chroma[0] = 0;
  EXPECT_EQ(a.luma[0], 1);
  EXPECT_EQ(a.chroma[0], 1);
  const Frame black;
  EXPECT_EQ(black.luma[12345], 16);
  EXPECT_EQ(black.chroma[12345], 128);
}

TEST(CopyFrame, RowByRowIntoLongerRows) {
  // Padded rows catch a copy that assumes rows as long as the picture.
  plat::knob::set("media.pb.extraRowPad", "96");
  auto made = plat::media::PixelBuffer::create(plat::media::kPixelFormat420v, 3840, 2160);
  plat::knob::clear("media.pb.extraRowPad");
  ASSERT_TRUE(made);
  auto& pb = *made.buffer;
  ASSERT_GT(pb.bytesPerRowOfPlane(0), 3840u);
  ASSERT_EQ(pb.lock(plat::media::kLockReadWrite), 0);
  const Frame f = patterned(1);
  ASSERT_TRUE(copyFrame(f, pb));
  for (int64_t r : {int64_t(0), int64_t(1), kFrameHeight - 1})
    EXPECT_EQ(0, std::memcmp(pb.baseAddressOfPlane(0) + size_t(r) * pb.bytesPerRowOfPlane(0), f.lumaRow(r), 3840));
  for (int64_t c : {int64_t(0), int64_t(1), kFrameHeight / 2 - 1})
    EXPECT_EQ(0, std::memcmp(pb.baseAddressOfPlane(1) + size_t(c) * pb.bytesPerRowOfPlane(1), f.chromaRow(c), 3840));
  pb.unlock(plat::media::kLockReadWrite);
}

TEST(CopyFrame, RefusesBuffersItCannotFill) {
  const Frame f;
  auto small = plat::media::PixelBuffer::create(plat::media::kPixelFormat420v, 1920, 1080);
  auto bgra = plat::media::PixelBuffer::create(plat::media::kPixelFormatBGRA, 3840, 2160);
  ASSERT_TRUE(small && bgra);
  EXPECT_FALSE(copyFrame(f, *small.buffer));
  EXPECT_FALSE(copyFrame(f, *bgra.buffer));
  plat::knob::set("media.pb.nullBase", "1");
  auto noMemory = plat::media::PixelBuffer::create(plat::media::kPixelFormat420v, 3840, 2160);
  ASSERT_TRUE(noMemory);
  EXPECT_FALSE(copyFrame(f, *noMemory.buffer));
  plat::knob::clear("media.pb.nullBase");
}

}  // namespace
}  // namespace pelio::test
