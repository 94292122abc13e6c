/*
 * Tests the scaler that turns a picture of one format and size into a video-range 4:2:0 or 4:4:4
 * one, and the step from pixel buffers back to RGB images. Helpers fill buffers with a flat colour
 * or a mirrored pattern, and others read back single luma and chroma values. Expected values come
 * from plain arithmetic, from the separate 4:2:0 converter or from symmetry, so no stored pictures
 * are needed. These tests have no fixture, so a test that sets knobs has to clear them itself.
 */
#include "platform/media/pixel_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <tuple>

#include "platform/core/knob.h"
#include "platform/media/converter420.h"
#include "platform/media/image_from_pixel_buffer.h"

namespace plat::media {
namespace {

// Rows are stepped by bytesPerRow() because they may be longer than 4 × w. The bytes are stored in
// the order B, G, R, A.
PixelBufferRef solidBGRA(size_t w, size_t h, uint8_t r, uint8_t g, uint8_t b) {
  auto pb = PixelBuffer::create(kPixelFormatBGRA, w, h).buffer;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      uint8_t* p = pb->baseAddress() + y * pb->bytesPerRow() + 4 * x;
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  return pb;
}

// The plane count decides the chroma layout: three planes take Cb and Cr separately, two planes
// take them as interleaved pairs, where the plane width counts pairs and not bytes. Only picture
// bytes are written, not row padding. A packed buffer has no planes and is left as it was.
void fillPlanes(PixelBuffer& pb, uint8_t y, uint8_t cb, uint8_t cr) {
  for (size_t i = 0; i < pb.planeCount(); ++i)
    for (size_t row = 0; row < pb.heightOfPlane(i); ++row) {
      uint8_t* p = pb.baseAddressOfPlane(i) + row * pb.bytesPerRowOfPlane(i);
      if (i == 0) {
        std::memset(p, y, pb.widthOfPlane(0));
      } else if (pb.planeCount() == 3) {
        std::memset(p, i == 1 ? cb : cr, pb.widthOfPlane(i));
      } else {
        for (size_t x = 0; x < pb.widthOfPlane(i); ++x) p[2 * x] = cb, p[2 * x + 1] = cr;
      }
    }
}

uint8_t lumaAt(const PixelBuffer& pb, size_t x, size_t y) {
  return pb.baseAddressOfPlane(0)[y * pb.bytesPerRowOfPlane(0) + x];
}
// Coordinates are in chroma samples, so for 4:2:0 the caller halves the luma position first.
// Reading pairs from plane 1 suits the two-plane formats only.
std::pair<uint8_t, uint8_t> chromaAt(const PixelBuffer& pb, size_t cx, size_t cy) {
  const uint8_t* p = pb.baseAddressOfPlane(1) + cy * pb.bytesPerRowOfPlane(1) + 2 * cx;
  return {p[0], p[1]};
}

// The source is scaled to fit and centred, with every edge and size even so that 4:2:0 chroma
// lines up. 640 × 480 grows by 1.5 to 960 × 720, leaving (1280 - 960) / 2 = 160 on each side. 1080
// × 1920 would be 405 wide and becomes 406, and its offset 437 becomes 436. A 1 × 1000 source
// still gets a width of 2.
TEST(PixelTransfer, LetterboxGeometry) {
  struct Case {
    size_t sw, sh, dw, dh;
    PixelRect want;
  } cases[] = {
      {1920, 1080, 1280, 720, {0, 0, 1280, 720}},    {640, 480, 1280, 720, {160, 0, 960, 720}},
      {1080, 1920, 1280, 720, {436, 0, 406, 720}},   {3024, 1890, 1920, 1080, {96, 0, 1728, 1080}},
      {1000, 100, 1280, 720, {0, 296, 1280, 128}},   {1280, 720, 1920, 1080, {0, 0, 1920, 1080}},
      {1, 1000, 1280, 720, {638, 0, 2, 720}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh));
    EXPECT_EQ(letterboxRect(c.sw, c.sh, c.dw, c.dh, true), c.want);
  }
  // An empty source gives an empty rectangle instead of a division by zero.
  EXPECT_EQ(letterboxRect(0, 10, 10, 10, true), PixelRect{});
}

TEST(PixelTransfer, LetterboxBarsAreBlackInBothDestinations) {
  auto xfer = PixelTransfer::create();
  xfer->setLetterbox();
  auto src = solidBGRA(640, 480, 255, 255, 255);
  for (FourCC fmt : {kPixelFormat420v, kPixelFormat444v}) {
    SCOPED_TRACE(fourCharText(fmt));
    auto dst = PixelBuffer::create(fmt, 1280, 720).buffer;
    fillPlanes(*dst, 99, 99, 99);  // stale content the bars must cover
    ASSERT_EQ(xfer->transfer(*src, *dst), kStatusOK);
    // Divides luma positions to get chroma ones: 4:2:0 has half the samples each way, 4:4:4 has
    // them all.
    const size_t s = fmt == kPixelFormat420v ? 2 : 1;
    // The first, a middle and the last row are sampled. The picture covers columns 160 to 1119,
    // and the columns on both sides of each edge are checked, so the scaler may not blend picture
    // and bar. Video-range black is 16 and white 235, both with chroma 128.
    for (size_t y : {0u, 359u, 719u}) {
      EXPECT_EQ(lumaAt(*dst, 0, y), 16);
      EXPECT_EQ(lumaAt(*dst, 159, y), 16);
      EXPECT_EQ(lumaAt(*dst, 160, y), 235);
      EXPECT_EQ(lumaAt(*dst, 1119, y), 235);
      EXPECT_EQ(lumaAt(*dst, 1120, y), 16);
      EXPECT_EQ(lumaAt(*dst, 1279, y), 16);
      EXPECT_EQ(chromaAt(*dst, 0, y / s), std::make_pair(uint8_t(128), uint8_t(128)));
      EXPECT_EQ(chromaAt(*dst, 1279 / s, y / s), std::make_pair(uint8_t(128), uint8_t(128)));
      EXPECT_EQ(chromaAt(*dst, 640 / s, y / s), std::make_pair(uint8_t(128), uint8_t(128)));
    }
    EXPECT_EQ(dst->attachment(kAttachmentYCbCrMatrix), Value(kColorITU_R_709_2));
  }
  // A tall picture: bars left and right, a wide one: bars top and bottom.
  auto wide = PixelBuffer::create(kPixelFormat420v, 1000, 100).buffer;
  // 1000 × 100 grows to 1280 × 128 and starts at row 296, so its last row is 423. In chroma rows
  // that start is 148, and row 147 still belongs to the bar.
  fillPlanes(*wide, 200, 90, 160);
  auto dst = PixelBuffer::create(kPixelFormat420v, 1280, 720).buffer;
  ASSERT_EQ(xfer->transfer(*wide, *dst), kStatusOK);
  EXPECT_EQ(lumaAt(*dst, 640, 295), 16);
  EXPECT_EQ(lumaAt(*dst, 640, 296), 200);
  EXPECT_EQ(lumaAt(*dst, 640, 423), 200);
  EXPECT_EQ(lumaAt(*dst, 640, 424), 16);
  EXPECT_EQ(chromaAt(*dst, 320, 148), std::make_pair(uint8_t(90), uint8_t(160)));
  EXPECT_EQ(chromaAt(*dst, 320, 147), std::make_pair(uint8_t(128), uint8_t(128)));
}

TEST(PixelTransfer, SameSizeSourcesMapExactly) {
  auto xfer = PixelTransfer::create();
  xfer->setLetterbox();
  // Full range becomes video range by scaling luma with 219 / 255 and chroma around 128 with 224 /
  // 255. Luma 255 gives 16 + 219 = 235, Cb 0 gives 128 - 112.4 = 16 and Cr 255 gives 128 + 111.6 =
  // 240. The Y420 cases use neutral chroma, so the change of matrix cannot affect them.
  struct Case {
    FourCC fmt;
    uint8_t y, cb, cr;     // source values
    uint8_t wy, wcb, wcr;  // expected video-range values
  } cases[] = {
      {kPixelFormat420v, 17, 30, 220, 17, 30, 220},  // a copy
      {kPixelFormatI420, 17, 30, 220, 17, 30, 220},  // a copy from three planes
      {kPixelFormat420f, 0, 0, 255, 16, 16, 240},    // full range compressed
      {kPixelFormat420f, 255, 128, 128, 235, 128, 128},
      {kPixelFormatY420, 255, 128, 128, 235, 128, 128},  // JFIF white
      {kPixelFormatY420, 0, 128, 128, 16, 128, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fourCharText(c.fmt) + " " + std::to_string(c.y));
    auto src = PixelBuffer::create(c.fmt, 66, 34).buffer;
    fillPlanes(*src, c.y, c.cb, c.cr);
    auto dst = PixelBuffer::create(kPixelFormat420v, 66, 34).buffer;
    ASSERT_EQ(xfer->transfer(*src, *dst), kStatusOK);
    EXPECT_EQ(lumaAt(*dst, 0, 0), c.wy);
    EXPECT_EQ(lumaAt(*dst, 65, 33), c.wy);
    // Pair (32, 16) is the last of the 33 × 17 chroma samples.
    EXPECT_EQ(chromaAt(*dst, 32, 16), std::make_pair(c.wcb, c.wcr));
  }
}

TEST(PixelTransfer, JfifColourIsRematrixedToBT709) {
  // Pure red as a JPEG stores it (BT.601 full range), against the BT.709
  // converter's red.
  auto xfer = PixelTransfer::create();
  auto src = PixelBuffer::create(kPixelFormatY420, 16, 16).buffer;
  // BT.601 red has luma 0.299 × 255 = 76, Cb 85 and Cr 255 after clipping. Changing only the range
  // would give luma 81, while BT.709 red is near 63, so the tolerance of 2 tells a real matrix
  // change from a missing one.
  fillPlanes(*src, 76, 85, 255);
  auto dst = PixelBuffer::create(kPixelFormat420v, 32, 32).buffer;
  ASSERT_EQ(xfer->transfer(*src, *dst), kStatusOK);
  // Two by two pixels are the smallest 4:2:0 picture with a complete chroma pair.
  auto reference = PixelBuffer::create(kPixelFormat420v, 2, 2).buffer;
  ASSERT_EQ(Converter420::create(1)->convert(*solidBGRA(2, 2, 255, 0, 0), *reference), kStatusOK);
  EXPECT_NEAR(lumaAt(*dst, 10, 10), lumaAt(*reference, 0, 0), 2);
  EXPECT_NEAR(chromaAt(*dst, 5, 5).first, chromaAt(*reference, 0, 0).first, 2);
  EXPECT_NEAR(chromaAt(*dst, 5, 5).second, chromaAt(*reference, 0, 0).second, 2);
}

// A YCbCr source tagged BT.601 (a decoded stream's VUI) comes out in
// BT.709; one tagged BT.709, or not at all, keeps its values.
TEST(PixelTransfer, SourcesTaggedBT601AreRematrixedToBT709) {
  auto xfer = PixelTransfer::create();
  auto reference = PixelBuffer::create(kPixelFormat420v, 2, 2).buffer;
  ASSERT_EQ(Converter420::create(1)->convert(*solidBGRA(2, 2, 255, 0, 0), *reference), kStatusOK);
  const int ry = lumaAt(*reference, 0, 0), rcb = chromaAt(*reference, 0, 0).first,
            rcr = chromaAt(*reference, 0, 0).second;
  struct Case {
    FourCC fmt;
    // Video-range red is 16 + 0.299 × 219 = 82 for luma, with Cb 90 and Cr 240; the 420f row gives
    // the same colour in full range.
    uint8_t y, cb, cr;  // pure red in BT.601, in the format's range
    std::string_view tag;
    int wy, wcb, wcr;   // expected; -1: BT.709 red from the converter
  } cases[] = {
      {kPixelFormat420v, 82, 90, 240, kColorITU_R_601_4, -1, -1, -1},
      {kPixelFormatI420, 82, 90, 240, kColorITU_R_601_4, -1, -1, -1},
      {kPixelFormat420f, 76, 85, 255, kColorITU_R_601_4, -1, -1, -1},
      {kPixelFormatI420, 82, 90, 240, kColorITU_R_709_2, 82, 90, 240},
      {kPixelFormatI420, 82, 90, 240, "", 82, 90, 240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fourCharText(c.fmt) + " " + std::string(c.tag));
    auto src = PixelBuffer::create(c.fmt, 16, 16).buffer;
    fillPlanes(*src, c.y, c.cb, c.cr);
    if (!c.tag.empty()) src->setColorAttachments(c.tag, c.tag, kColorITU_R_709_2);
    auto dst = PixelBuffer::create(kPixelFormat420v, 32, 32).buffer;
    ASSERT_EQ(xfer->transfer(*src, *dst), kStatusOK);
    // A negative entry stands for the converter's red, which is not known when the table is built.
    // The tolerance allows for rounding in both paths.
    EXPECT_NEAR(lumaAt(*dst, 10, 10), c.wy < 0 ? ry : c.wy, 2);
    EXPECT_NEAR(chromaAt(*dst, 5, 5).first, c.wcb < 0 ? rcb : c.wcb, 2);
    EXPECT_NEAR(chromaAt(*dst, 5, 5).second, c.wcr < 0 ? rcr : c.wcr, 2);
  }
}

TEST(PixelTransfer, SameSizeBGRAMatchesTheConverterAndScalingKeepsFlatAreasFlat) {
  auto xfer = PixelTransfer::create();
  auto src = solidBGRA(64, 32, 10, 200, 90);
  auto a = PixelBuffer::create(kPixelFormat420v, 64, 32).buffer;
  auto b = PixelBuffer::create(kPixelFormat420v, 64, 32).buffer;
  ASSERT_EQ(xfer->transfer(*src, *a), kStatusOK);
  ASSERT_EQ(Converter420::create(1)->convert(*src, *b), kStatusOK);
  // One comparison covers both planes, since it starts at plane 0 and runs for the whole data
  // size. The width of 64 fills each 64-byte row, so no padding bytes take part.
  EXPECT_EQ(0, std::memcmp(a->baseAddressOfPlane(0), b->baseAddressOfPlane(0), a->dataSize()));
  // The sizes shrink, enlarge and use odd dimensions. A flat source must keep its exact value even
  // in the last pixel, so the filter weights have to add up to one at the borders too. For 7 × 5
  // the last chroma pair is (3, 2).
  for (auto [w, h] : {std::pair<size_t, size_t>{30, 14}, {200, 90}, {7, 5}}) {
    auto scaled = PixelBuffer::create(kPixelFormat420v, w, h).buffer;
    ASSERT_EQ(xfer->transfer(*src, *scaled), kStatusOK);
    EXPECT_EQ(lumaAt(*scaled, 0, 0), lumaAt(*b, 0, 0));
    EXPECT_EQ(lumaAt(*scaled, w - 1, h - 1), lumaAt(*b, 0, 0));
    EXPECT_EQ(chromaAt(*scaled, (w - 1) / 2, (h - 1) / 2), chromaAt(*b, 0, 0));
  }
}

// The source has 20 × 10 chroma pairs and the destination 40 × 20, so chroma is enlarged even
// though the picture size stays the same. Every pair is checked, since a gap could appear at any
// position.
TEST(PixelTransfer, FourTwoZeroSourcesFillEveryChromaPairOfA444Destination) {
  auto xfer = PixelTransfer::create();
  auto src = PixelBuffer::create(kPixelFormat420v, 40, 20).buffer;
  fillPlanes(*src, 120, 70, 190);
  auto dst = PixelBuffer::create(kPixelFormat444v, 40, 20).buffer;
  ASSERT_EQ(xfer->transfer(*src, *dst), kStatusOK);
  for (size_t y = 0; y < 20; ++y)
    for (size_t x = 0; x < 40; ++x) {
      ASSERT_EQ(lumaAt(*dst, x, y), 120);
      ASSERT_EQ(chromaAt(*dst, x, y), std::make_pair(uint8_t(70), uint8_t(190))) << x << "," << y;
    }
}

TEST(PixelTransfer, DownscalingAveragesAndKeepsEdgesInPlace) {
  // Left half black, right half white; halving the width keeps the edge at
  // the middle and averages only the pixels that straddle it.
  auto xfer = PixelTransfer::create();
  auto src = PixelBuffer::create(kPixelFormat420v, 64, 8).buffer;
  fillPlanes(*src, 16, 128, 128);
  // Turns columns 32 to 63 of each luma row white over the black fill.
  for (size_t y = 0; y < 8; ++y) std::memset(src->baseAddressOfPlane(0) + y * src->bytesPerRowOfPlane(0) + 32, 235, 32);
  auto dst = PixelBuffer::create(kPixelFormat420v, 32, 4).buffer;
  ASSERT_EQ(xfer->transfer(*src, *dst), kStatusOK);
  EXPECT_EQ(lumaAt(*dst, 0, 0), 16);
  // The edge lands between columns 15 and 16. Those two may be mixed, so the exact checks stay one
  // column away from them at 14 and 17.
  EXPECT_EQ(lumaAt(*dst, 14, 2), 16);
  EXPECT_EQ(lumaAt(*dst, 17, 2), 235);
  EXPECT_EQ(lumaAt(*dst, 31, 3), 235);
  // Luma must never fall from left to right, so the filter may not overshoot and leave a halo
  // beside the edge.
  for (size_t x = 1; x < 32; ++x) EXPECT_GE(lumaAt(*dst, x, 1), lumaAt(*dst, x - 1, 1));
}

TEST(PixelTransfer, TinySourcesAndDestinationsGiveFlatPictures) {
  // One-pixel rows and columns are shorter than the filter; every output is
  // still the source's one value.
  auto xfer = PixelTransfer::create();
  // The table mixes extreme enlargement, reduction to a single pixel and odd destination sizes,
  // with and without bars.
  struct Case {
    size_t sw, sh, dw, dh;
    bool letterbox;
  } cases[] = {
      {1, 1, 1280, 720, false}, {1, 1, 1280, 720, true}, {1, 7, 1280, 720, false}, {7, 1, 1920, 1080, false},
      {3, 3, 1279, 719, false}, {2, 2, 1, 1, false},     {1920, 1080, 1, 1, false}, {1920, 1080, 7, 5, true},
      {1, 1080, 1280, 720, true},
  };
  for (const auto& c : cases) {
    for (FourCC fmt : {kPixelFormat420v, kPixelFormatY420, kPixelFormatBGRA}) {
      SCOPED_TRACE(fourCharText(fmt) + " " + std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " +
                   std::to_string(c.dw) + "x" + std::to_string(c.dh));
      PixelBufferRef src;
      uint8_t wy = 0, wcb = 0, wcr = 0;
      if (fmt == kPixelFormatBGRA) {
        src = solidBGRA(c.sw, c.sh, 10, 200, 90);
        // For BGRA the expected values come from the converter, using a small picture of the same
        // colour.
        auto ref = PixelBuffer::create(kPixelFormat420v, 2, 2).buffer;
        ASSERT_EQ(Converter420::create(1)->convert(*solidBGRA(2, 2, 10, 200, 90), *ref), kStatusOK);
        wy = lumaAt(*ref, 0, 0);
        std::tie(wcb, wcr) = chromaAt(*ref, 0, 0);
      } else {
        src = PixelBuffer::create(fmt, c.sw, c.sh).buffer;
        // JFIF grey stays grey: full-range 255 is video-range 235.
        const bool jfif = fmt == kPixelFormatY420;
        fillPlanes(*src, jfif ? 255 : 120, jfif ? 128 : 70, jfif ? 128 : 190);
        wy = jfif ? 235 : 120, wcb = jfif ? 128 : 70, wcr = jfif ? 128 : 190;
      }
      auto dst = PixelBuffer::create(kPixelFormat420v, c.dw, c.dh).buffer;
      // One transfer object serves every case and keeps its mode, so the mode must be set each
      // time in both directions.
      if (c.letterbox) xfer->setLetterbox(); else xfer->setScalingMode(ScalingMode::stretch);
      ASSERT_EQ(xfer->transfer(*src, *dst), kStatusOK);
      // Only the picture area is checked; in the stretched cases that is the whole destination.
      const PixelRect r = c.letterbox ? letterboxRect(c.sw, c.sh, c.dw, c.dh, true) : PixelRect{0, 0, c.dw, c.dh};
      for (size_t y = r.y; y < r.y + r.height; ++y)
        for (size_t x = r.x; x < r.x + r.width; ++x) ASSERT_EQ(lumaAt(*dst, x, y), wy) << x << "," << y;
      // Chroma bounds round up so that an odd edge is included: a width of 1279 has (1279 + 1) / 2
      // = 640 pairs.
      for (size_t y = r.y / 2; y < (r.y + r.height + 1) / 2; ++y)
        for (size_t x = r.x / 2; x < (r.x + r.width + 1) / 2; ++x)
          ASSERT_EQ(chromaAt(*dst, x, y), std::make_pair(wcb, wcr)) << x << "," << y;
    }
  }
}

// A busy picture that is its own mirror image left to right and top to
// bottom; Cb and Cr differ, so swapped or shifted lanes show.
uint8_t mirrored(size_t x, size_t y, size_t w, size_t h, unsigned salt) {
  // Distances to the nearer edge make both halves equal: in a row of 10, columns 0 and 9 both have
  // dx = 0. The product term under the modulo adds fine detail that a plain ramp would lack, and
  // the result stays between 20 and 219. Salt gives each channel its own pattern.
  const size_t dx = std::min(x, w - 1 - x), dy = std::min(y, h - 1 - y);
  return uint8_t(20 + (dx * (7 + salt) + dy * (13 + salt) + (dx * dy) % (31 + salt)) % 200);
}

PixelBufferRef mirroredPicture(FourCC fmt, size_t w, size_t h) {
  auto pb = PixelBuffer::create(fmt, w, h).buffer;
  if (fmt == kPixelFormatBGRA) {
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x) {
        uint8_t* p = pb->baseAddress() + y * pb->bytesPerRow() + 4 * x;
        p[0] = mirrored(x, y, w, h, 0), p[1] = mirrored(x, y, w, h, 1), p[2] = mirrored(x, y, w, h, 2);
        p[3] = 255;
      }
    return pb;
  }
  for (size_t i = 0; i < pb->planeCount(); ++i) {
    // Each plane is mirrored within its own size, so that chroma is symmetric in chroma samples as
    // well.
    const size_t pw = pb->widthOfPlane(i), ph = pb->heightOfPlane(i);
    for (size_t y = 0; y < ph; ++y) {
      uint8_t* row = pb->baseAddressOfPlane(i) + y * pb->bytesPerRowOfPlane(i);
      for (size_t x = 0; x < pw; ++x) {
        if (i == 0 || pb->planeCount() == 3) {
          // The plane index serves as salt, giving luma 0, Cb 1 and Cr 2. The interleaved branch
          // uses the same numbers, so both layouts carry the same picture.
          row[x] = mirrored(x, y, pw, ph, unsigned(i));
        } else {
          row[2 * x] = mirrored(x, y, pw, ph, 1);
          row[2 * x + 1] = mirrored(x, y, pw, ph, 2);
        }
      }
    }
  }
  return pb;
}

TEST(PixelTransfer, ScalingKeepsAMirroredPictureMirroredInEveryRowAndColumn) {
  // The scaler's kernel is symmetric, so a mirrored source must give a
  // mirrored output (within rounding) across vector blocks, their scalar
  // tails and the row bands the workers share.
  auto xfer = PixelTransfer::create();
  struct Case {
    FourCC fmt;
    size_t sw, sh, dw, dh;
  } cases[] = {
      {kPixelFormatY420, 1920, 1080, 1280, 720}, {kPixelFormat420v, 1920, 1080, 1280, 720},
      {kPixelFormatBGRA, 1920, 1080, 1280, 720}, {kPixelFormat420v, 1280, 720, 1920, 1080},
      {kPixelFormatY420, 1280, 720, 1920, 1080}, {kPixelFormat420f, 640, 480, 1282, 722},
      {kPixelFormat420v, 1922, 1082, 998, 562},
  };
  // No letterbox is set, so each picture is stretched over the full destination and bars play no
  // part, even for 640 × 480 into 1282 × 722.
  for (const auto& c : cases) {
    SCOPED_TRACE(fourCharText(c.fmt) + " " + std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " +
                 std::to_string(c.dw) + "x" + std::to_string(c.dh));
    auto src = mirroredPicture(c.fmt, c.sw, c.sh);
    auto dst = PixelBuffer::create(kPixelFormat420v, c.dw, c.dh).buffer;
    ASSERT_EQ(xfer->transfer(*src, *dst), kStatusOK);
    int worst = 0;
    unsigned distinct = 0;
    for (size_t y = 0; y < c.dh; ++y)
      for (size_t x = 0; x < c.dw; ++x) {
        // The 8-bit values are promoted to int before subtracting, so a negative difference does
        // not wrap around.
        worst = std::max(worst, std::abs(lumaAt(*dst, x, y) - lumaAt(*dst, c.dw - 1 - x, y)));
        worst = std::max(worst, std::abs(lumaAt(*dst, x, y) - lumaAt(*dst, x, c.dh - 1 - y)));
        // Counts the pixels that differ from the corner. A flat output would be perfectly
        // symmetric, so without this count a scaler that lost the picture could pass.
        distinct += lumaAt(*dst, x, y) != lumaAt(*dst, 0, 0);
      }
    // Every destination size in the table is even, so halving gives the exact chroma size. Chroma
    // is compared with the diagonally opposite pair, which tests both directions at once.
    const size_t cw = c.dw / 2, ch = c.dh / 2;
    for (size_t y = 0; y < ch; ++y)
      for (size_t x = 0; x < cw; ++x) {
        auto [cb, cr] = chromaAt(*dst, x, y);
        auto [mb, mr] = chromaAt(*dst, cw - 1 - x, ch - 1 - y);
        worst = std::max({worst, std::abs(cb - mb), std::abs(cr - mr)});
      }
    // One step of difference is allowed for rounding.
    EXPECT_LE(worst, 1);
    EXPECT_GT(distinct, c.dw * c.dh / 2);  // the picture is busy, not flat
  }
}

TEST(PixelTransfer, RefusesOtherFormatsAndObeysKnobs) {
  auto xfer = PixelTransfer::create();
  auto src = solidBGRA(16, 16, 1, 2, 3);
  auto bgra = PixelBuffer::create(kPixelFormatBGRA, 16, 16).buffer;
  auto yuv = PixelBuffer::create(kPixelFormat444v, 16, 16).buffer;
  auto out = PixelBuffer::create(kPixelFormat420v, 16, 16).buffer;
  // A packed destination and a 4:4:4 source are both refused as unsupported. Using one buffer as
  // source and destination is a parameter error, although its format is accepted on both sides.
  EXPECT_EQ(xfer->transfer(*src, *bgra), kErrPixelTransferNotSupported);
  EXPECT_EQ(xfer->transfer(*yuv, *out), kErrPixelTransferNotSupported);
  EXPECT_EQ(xfer->transfer(*out, *out), kErrParameter);
  // The knob's number comes back as the status once, and the same call then succeeds on the same
  // object.
  knob::set("media.xfer.transfer", "-12902", 1);
  EXPECT_EQ(xfer->transfer(*src, *out), -12902);
  EXPECT_EQ(xfer->transfer(*src, *out), kStatusOK);
  knob::set("media.xfer.create", "fail", 1);
  EXPECT_EQ(PixelTransfer::create(), nullptr);
  // Left set, a knob would reach later tests in this process.
  knob::clearAll();
}

TEST(ImageFromPixelBuffer, VideoRangePicturesComeBackAsRGB) {
  auto conv = Converter420::create(1);
  struct Case {
    uint8_t r, g, b;
  } cases[] = {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {120, 60, 200}};
  for (const auto& c : cases) {
    auto yuv = PixelBuffer::create(kPixelFormat420v, 4, 4).buffer;
    ASSERT_EQ(conv->convert(*solidBGRA(4, 4, c.r, c.g, c.b), *yuv), kStatusOK);
    auto img = imageFromPixelBuffer(*yuv);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->layout(), ImageLayout::rgb);
    // Points at the last pixel of the last row: column 3 at three bytes each. Two conversions
    // through 8-bit values explain the tolerance of 3.
    const uint8_t* p = img->row(3) + 9;
    EXPECT_NEAR(p[0], c.r, 3);
    EXPECT_NEAR(p[1], c.g, 3);
    EXPECT_NEAR(p[2], c.b, 3);
  }
  auto bgra = imageFromPixelBuffer(*solidBGRA(3, 2, 9, 8, 7));
  ASSERT_TRUE(bgra);
  // Byte 3 is the second pixel's first channel. Getting 9 there and 7 in byte 5 shows that the
  // stored B, G, R order was turned into R, G, B.
  EXPECT_EQ(bgra->row(1)[3], 9);
  EXPECT_EQ(bgra->row(1)[5], 7);
  // The planes were never filled, so this checks only that the three-plane format is accepted.
  EXPECT_FALSE(imageFromPixelBuffer(*PixelBuffer::create(kPixelFormatY420, 4, 4).buffer) == nullptr);
}

}  // namespace
}  // namespace plat::media
