// PNG crops of decoded stripes: the region's pixels converted back to sRGB
// (with the chroma pair each pixel shares with its even neighbour), the
// file replaced, and the regions and folders it refuses without writing.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/media/pixel_buffer.h"
#include "platform/media/png.h"
#include "selftest/write_crop.h"
#include "tests/support/files.h"
#include "tests/support/test_env.h"

namespace pelio::test {
namespace {

namespace media = plat::media;
namespace fs = std::filesystem;

// A 3840 × 64 stripe: luma = column mod 220 + 16 on row 0 and 235 below;
// every chroma pair (Cb, Cr) = (128, 128), except the pair at bytes
// 400/401 of chroma row 0 (240, 16) and the pair at 402/403 (16, 240).
media::PixelBufferRef stripe() {
  auto made = media::PixelBuffer::create(media::kPixelFormat420v, 3840, 64);
  if (!made) return nullptr;
  media::PixelBuffer& pb = *made.buffer;
  pb.lock(media::kLockReadWrite);
  for (size_t r = 0; r < 64; ++r)
    for (size_t x = 0; x < 3840; ++x) pb.baseAddressOfPlane(0)[r * pb.bytesPerRowOfPlane(0) + x] = r == 0 ? uint8_t(16 + x % 220) : 235;
  for (size_t j = 0; j < 32; ++j) std::fill_n(pb.baseAddressOfPlane(1) + j * pb.bytesPerRowOfPlane(1), 3840, 128);
  uint8_t* c0 = pb.baseAddressOfPlane(1);
  c0[400] = 240, c0[401] = 16, c0[402] = 16, c0[403] = 240;
  pb.unlock(media::kLockReadWrite);
  return made.buffer;
}

struct Rgb {
  int r, g, b;
};

Rgb pixelOf(const media::Image& img, size_t x, size_t y) {
  const uint8_t* p = img.row(y) + x * media::bytesPerPixel(img.layout());
  return {p[0], p[1], p[2]};
}

media::ImageRef readPng(const fs::path& file) {
  const std::string bytes = readFile(file);
  return media::pngDecode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The conversion the crop makes, for the expected values.
Rgb rgbOf(int y, int cb, int cr) {
  const double l = (y - 16) * 255.0 / 219, u = (cb - 128) * 255.0 / 224, v = (cr - 128) * 255.0 / 224;
  auto byte = [](double x) { return int(std::clamp(x, 0.0, 255.0)); };
  return {byte(l + 1.5748 * v), byte(l - 0.1873 * u - 0.4681 * v), byte(l + 1.8556 * u)};
}

struct CropPixel {
  const char* what;
  size_t x, y;  // in the crop
  Rgb expected;
};

TEST(WriteCrop, PixelsOfACropAtAnOddColumn) {
  auto pb = stripe();
  ASSERT_TRUE(pb);
  const fs::path file = makeTempDir("crop") / "c.png";
  ASSERT_TRUE(writeCrop(*pb, 401, 0, 4, 3, file));
  auto img = readPng(file);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width(), 4u);
  ASSERT_EQ(img->height(), 3u);
  EXPECT_EQ(img->layout(), media::ImageLayout::rgb);  // no alpha in the file
  const CropPixel pixels[] = {
      // Column 401 shares the pair that starts at byte 400 with column 400.
      {"x 401 reads the pair at byte 400", 0, 0, rgbOf(16 + 401 % 220, 240, 16)},
      {"x 402 has a pair of its own", 1, 0, rgbOf(16 + 402 % 220, 16, 240)},
      {"x 403 shares it", 2, 0, rgbOf(16 + 403 % 220, 16, 240)},
      {"x 404 is neutral", 3, 0, rgbOf(16 + 404 % 220, 128, 128)},
      // Row 1 shares chroma row 0; row 2 has a chroma row of its own.
      {"row 1, x 401", 0, 1, rgbOf(235, 240, 16)},
      {"row 2 is white", 0, 2, {255, 255, 255}},
  };
  for (const auto& p : pixels) {
    SCOPED_TRACE(p.what);
    const Rgb got = pixelOf(*img, p.x, p.y);
    EXPECT_EQ(got.r, p.expected.r);
    EXPECT_EQ(got.g, p.expected.g);
    EXPECT_EQ(got.b, p.expected.b);
  }
  EXPECT_EQ(pb->lockCount(), 0);
}

TEST(WriteCrop, BlackAndWhite) {
  auto made = media::PixelBuffer::create(media::kPixelFormat420v, 64, 4);
  ASSERT_TRUE(made);
  auto& pb = *made.buffer;
  pb.lock(media::kLockReadWrite);
  std::fill_n(pb.baseAddressOfPlane(0), pb.bytesPerRowOfPlane(0), 16);
  std::fill_n(pb.baseAddressOfPlane(0) + pb.bytesPerRowOfPlane(0), pb.bytesPerRowOfPlane(0), 235);
  std::fill_n(pb.baseAddressOfPlane(1), pb.bytesPerRowOfPlane(1) * 2, 128);
  pb.unlock(media::kLockReadWrite);
  const fs::path file = makeTempDir("bw") / "bw.png";
  ASSERT_TRUE(writeCrop(pb, 0, 0, 64, 2, file));
  auto img = readPng(file);
  ASSERT_TRUE(img);
  const Rgb black = pixelOf(*img, 10, 0), white = pixelOf(*img, 10, 1);
  EXPECT_EQ(black.r + black.g + black.b, 0);
  EXPECT_EQ(white.r, 255);
  EXPECT_EQ(white.g, 255);
  EXPECT_EQ(white.b, 255);
}

TEST(WriteCrop, ReplacesAnEarlierFile) {
  auto pb = stripe();
  ASSERT_TRUE(pb);
  const fs::path file = makeTempDir("replace") / "c.png";
  { std::ofstream(file) << "old"; }
  ASSERT_TRUE(writeCrop(*pb, 0, 10, 8, 8, file));
  auto img = readPng(file);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width(), 8u);
}

struct RefusedCase {
  const char* what;
  int64_t x, y, w, h;
};

TEST(WriteCrop, RegionsOutsideWriteNothing) {
  auto pb = stripe();
  ASSERT_TRUE(pb);
  const fs::path dir = makeTempDir("refused");
  const RefusedCase cases[] = {
      {"past the right edge", 3000, 0, 841, 10}, {"past the bottom", 0, 60, 10, 5}, {"negative x", -1, 0, 10, 10},
      {"negative y", 0, -2, 10, 10},             {"empty", 0, 0, 0, 10},            {"no rows", 0, 0, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir / (std::string(c.what) + ".png");
    EXPECT_FALSE(writeCrop(*pb, c.x, c.y, c.w, c.h, file));
    EXPECT_FALSE(fs::exists(file));
  }
  // The sharpen test's own regions fit a 3840-wide stripe.
  EXPECT_TRUE(writeCrop(*pb, 640, 0, 960, 64, dir / "fits.png"));
}

TEST(WriteCrop, MissingFolderWritesNothing) {
  auto pb = stripe();
  ASSERT_TRUE(pb);
  const fs::path file = makeTempDir("nofolder") / "missing" / "c.png";
  EXPECT_FALSE(writeCrop(*pb, 0, 0, 8, 8, file));
  EXPECT_FALSE(fs::exists(file.parent_path()));
  EXPECT_EQ(pb->lockCount(), 0);
}

}  // namespace
}  // namespace pelio::test
