/*
 * Tests the JPEG and PNG encoders, decoders and file readers by sending synthetic pictures through
 * them and comparing what comes back. A generated colour ramp is encoded, decoded and judged by
 * its mean error per channel, with a small allowance for JPEG and none for PNG. Bad input,
 * mismatched sizes and failures forced through knobs must come back as an empty result or a status
 * code. Knob settings outlive the test that makes them, so the fixture clears them after each one.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/core/knob.h"
#include "platform/media/image_source.h"
#include "platform/media/jpeg.h"
#include "platform/media/pixel_buffer_pool.h"
#include "platform/media/png.h"
#include "tests/support/test_env.h"

namespace plat::media {
namespace {

// A smooth picture that survives JPEG with small errors.
ImageRef gradient(size_t w, size_t h, ImageLayout layout = ImageLayout::rgb) {
  // No channel needs clamping: red runs from 40 to below 200, green from 200 down to above 50,
  // blue from 90 to below 150. Multiplying before dividing keeps the integer ramp fine; at x = 48
  // of 97, red is 40 + 7680 / 97 = 119.
  Bytes px(w * h * 3);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(y * w + x) * 3];
      p[0] = uint8_t(40 + 160 * x / w);
      p[1] = uint8_t(200 - 150 * y / h);
      p[2] = uint8_t(90 + 60 * (x + y) / (w + h));
    }
  return convertImage(Image::make(ImageLayout::rgb, w, h, std::move(px)), layout);
}

// Mean absolute difference of the colour channels of two images of one size.
double meanDiff(const Image& a, const Image& b) {
  // Both sides go to RGB first, so layouts with another channel order or an alpha byte can be
  // compared. The size checks use EXPECT because a fatal ASSERT cannot be used in a function that
  // returns a value.
  auto ra = convertImage(std::make_shared<const Image>(a), ImageLayout::rgb);
  auto rb = convertImage(std::make_shared<const Image>(b), ImageLayout::rgb);
  EXPECT_EQ(ra->width(), rb->width());
  EXPECT_EQ(ra->height(), rb->height());
  double sum = 0;
  for (size_t y = 0; y < ra->height(); ++y)
    for (size_t x = 0; x < ra->width() * 3; ++x) sum += std::abs(int(ra->row(y)[x]) - int(rb->row(y)[x]));
  return sum / double(ra->width() * ra->height() * 3);
}

class JpegPng : public ::testing::Test {
 protected:
  void TearDown() override { knob::clearAll(); }
};

// The odd size 97 × 61 does not divide evenly into subsampled chroma, so the edge column and row
// are exercised too. The decoder answers in premultiplied BGRA whichever of these layouts went in.
TEST_F(JpegPng, JpegRoundTripWithEverySubsamplingAndGrey) {
  struct Case {
    JpegSubsampling samp;
    ImageLayout layout;
  } cases[] = {
      {JpegSubsampling::s444, ImageLayout::rgb},
      {JpegSubsampling::s422, ImageLayout::bgraPremultiplied},
      {JpegSubsampling::s420, ImageLayout::rgbaStraight},
      {JpegSubsampling::gray, ImageLayout::gray},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.samp));
    auto src = gradient(97, 61, c.layout);
    auto bytes = jpegEncode(*src, 0.9, c.samp);
    ASSERT_TRUE(bytes);
    auto info = jpegInfo(bytes->data(), bytes->size());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 97u);
    EXPECT_EQ(info->height, 61u);
    EXPECT_EQ(info->subsampling, c.samp);
    auto back = jpegDecode(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->layout(), ImageLayout::bgraPremultiplied);
    // Byte 3 of a BGRA pixel is its alpha. JPEG carries none, so the decoder has to fill in
    // opaque.
    EXPECT_EQ(back->row(10)[3], 255);
    EXPECT_LT(meanDiff(*back, *convertImage(src, ImageLayout::rgb)), 3.0);
  }
}

TEST_F(JpegPng, QualityScalesTheFileSize) {
  auto src = gradient(160, 120);
  auto low = jpegEncode(*src, 0.1), high = jpegEncode(*src, 1.0);
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->size(), high->size());
  // The last argument limits the knob to one use. Each knob makes one encode fail, and the third
  // encode succeeds although neither knob was cleared.
  knob::set("media.jpeg.finalizeFails", "1", 1);
  EXPECT_FALSE(jpegEncode(*src, 0.5));
  knob::set("media.jpeg.noImage", "1", 1);
  EXPECT_FALSE(jpegEncode(*src, 0.5));
  EXPECT_TRUE(jpegEncode(*src, 0.5));
}

TEST_F(JpegPng, ProgressiveFilesDecode) {
  auto src = gradient(64, 48);
  // A null pointer and zero size let TurboJPEG allocate the output itself. That memory belongs to
  // the library, so it is copied into Bytes before tjFree releases it.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjhandle h = tjInitCompress();
  ASSERT_EQ(tjCompress2(h, src->data(), 64, int(src->bytesPerRow()), 48, TJPF_RGB, &out, &size, TJSAMP_420, 90,
                        TJFLAG_PROGRESSIVE),
            0);
  tjDestroy(h);
  Bytes bytes(out, out + size);
  tjFree(out);
  auto back = jpegDecode(bytes);
  ASSERT_TRUE(back);
  EXPECT_LT(meanDiff(*back, *src), 3.0);
}

TEST_F(JpegPng, GarbageFailsCleanly) {
  auto good = *jpegEncode(*gradient(32, 32), 0.8);
  // A fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 rng(3);
  Bytes noise(4000);
  for (auto& b : noise) b = uint8_t(rng());
  // Twenty bytes cannot hold even one 64-entry quantisation table, so no picture can come out of
  // them.
  Bytes truncated(good.begin(), good.begin() + 20);
  Bytes corrupt = good;
  // The damage starts halfway and spares the last two bytes, the end-of-image marker, so the file
  // still ends as a JPEG should.
  for (size_t i = good.size() / 2; i < good.size() - 2; ++i) corrupt[i] = uint8_t(rng());
  Bytes prefixOnly = {0xFF, 0xD8, 0xFF};
  // A header claiming 65535 × 65535 pixels must not allocate that picture.
  Bytes huge = good;
  // FF C0 starts the baseline frame header. Two length bytes and one precision byte follow the
  // marker, which puts the height at i + 5 and i + 6 and the width at i + 7 and i + 8. The loop
  // bound keeps that last write inside the buffer.
  for (size_t i = 2; i + 8 < huge.size(); ++i)
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 5] = huge[i + 6] = huge[i + 7] = huge[i + 8] = 0xFF;
      break;
    }
  for (const Bytes* b : {&noise, &truncated, &corrupt, &prefixOnly, &huge}) {
    (void)jpegDecode(*b);  // corrupt data may decode to something or nothing, never crash
    (void)jpegDecodeToY420(b->data(), b->size());
  }
  // The corrupt file is missing from these checks because its result is left open; for it,
  // returning at all is the test.
  EXPECT_FALSE(jpegDecode(noise));
  EXPECT_FALSE(jpegDecode(truncated));
  EXPECT_FALSE(jpegDecode(prefixOnly));
  EXPECT_FALSE(jpegDecode(huge));
  EXPECT_FALSE(jpegDecode(Bytes{}));
  EXPECT_EQ(jpegDecodeToY420(noise.data(), noise.size()).status, kErrVideoDecoderBadData);
  EXPECT_FALSE(jpegInfo(nullptr, 0));
  EXPECT_FALSE(imageSourceFirstImage(noise.data(), noise.size()));
}

// For 33 × 17 the chroma planes round up to 17 × 9; rounding down would lose the last column and
// row.
TEST_F(JpegPng, DecodeToY420GivesFullRangePlanes) {
  auto src = gradient(33, 17);
  auto bytes = *jpegEncode(*src, 0.95, JpegSubsampling::s420);
  auto pool = PixelBufferPool::create(kPixelFormatY420, 33, 17, 1).pool;
  auto r = jpegDecodeToY420(bytes.data(), bytes.size(), pool.get());
  ASSERT_TRUE(r);
  auto& pb = *r.buffer;
  EXPECT_EQ(pb.pixelFormat(), kPixelFormatY420);
  EXPECT_EQ(pb.widthOfPlane(1), 17u);
  EXPECT_EQ(pb.heightOfPlane(2), 9u);
  // Full-range luma of the first pixel against JFIF's own formula.
  const uint8_t* p = src->row(8) + 16 * 3;
  // Column 16 of row 8 holds (117, 130, 118), so the expected luma is about 124.7. The decoded
  // plane is read at the same position.
  const double y = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
  EXPECT_NEAR(pb.baseAddressOfPlane(0)[8 * pb.bytesPerRowOfPlane(0) + 16], y, 3.0);

  // A 4:4:4 file is refused here, not reduced to 4:2:0.
  auto s444 = *jpegEncode(*src, 0.9, JpegSubsampling::s444);
  EXPECT_EQ(jpegDecodeToY420(s444.data(), s444.size()).status, kErrVideoDecoderUnsupportedDataFormat);
  // A grey file has no chroma, so both chroma planes must be filled with the neutral value 128.
  auto grey = *jpegEncode(*gradient(33, 17, ImageLayout::gray), 0.9);
  auto g = jpegDecodeToY420(grey.data(), grey.size());
  ASSERT_TRUE(g);
  EXPECT_EQ(g.buffer->baseAddressOfPlane(1)[0], 128);
  EXPECT_EQ(g.buffer->baseAddressOfPlane(2)[8], 128);
  // One column of difference between pool and picture is enough for a refusal.
  auto wrongPool = PixelBufferPool::create(kPixelFormatY420, 32, 17).pool;
  EXPECT_EQ(jpegDecodeToY420(bytes.data(), bytes.size(), wrongPool.get()).status, kErrInvalidSize);
}

TEST_F(JpegPng, DecodeIntoAPooledBGRABuffer) {
  auto bytes = *jpegEncode(*gradient(40, 30), 0.9);
  // The knob must be set before the buffer is created, since that is when the row length is fixed.
  // A decoder that assumed tightly packed rows would then put every row after the first in the
  // wrong place.
  knob::set("media.pb.extraRowPad", "8");
  auto pb = PixelBuffer::create(kPixelFormatBGRA, 40, 30).buffer;
  ASSERT_EQ(jpegDecodeInto(bytes.data(), bytes.size(), *pb), kStatusOK);
  auto reference = jpegDecode(bytes);
  // Only 40 × 4 = 160 bytes of each row are picture; the padding behind them is not compared.
  for (size_t y = 0; y < 30; ++y)
    EXPECT_EQ(0, std::memcmp(pb->baseAddress() + y * pb->bytesPerRow(), reference->row(y), 160)) << y;
  auto other = PixelBuffer::create(kPixelFormatBGRA, 41, 30).buffer;
  EXPECT_EQ(jpegDecodeInto(bytes.data(), bytes.size(), *other), kErrInvalidSize);
}

TEST_F(JpegPng, PngRoundTripKeepsPixelsExactly) {
  // Straight RGBA with partial alpha, like a cursor's edge.
  Bytes rgba(5 * 3 * 4);
  // The pattern varies alpha as well as colour: the first four alpha bytes are 51, 119, 187 and
  // 255. Converting to premultiplied and back would lose precision at the low alphas and show up
  // in the comparison.
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 17);
  auto cursor = Image::make(ImageLayout::rgbaStraight, 5, 3, rgba);
  auto bytes = pngEncode(*cursor, PngChannels::rgba);
  ASSERT_TRUE(bytes);
  auto back = pngDecode(bytes->data(), bytes->size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->layout(), ImageLayout::rgbaStraight);
  EXPECT_EQ(0, std::memcmp(back->data(), rgba.data(), rgba.size()));

  auto crop = gradient(31, 9);
  auto rgb = pngEncode(*crop, PngChannels::rgb);
  auto rgbBack = imageSourceFirstImage(rgb->data(), rgb->size());
  ASSERT_TRUE(rgbBack);
  EXPECT_EQ(rgbBack->layout(), ImageLayout::rgb);
  EXPECT_EQ(meanDiff(*rgbBack, *crop), 0.0);

  // Premultiplied BGRA is divided back to straight alpha.
  auto pre = Image::make(ImageLayout::bgraPremultiplied, 1, 1, Bytes{50, 25, 100, 128});
  // Both encoded temporaries live until the full expression ends, so the pointer stays valid
  // during the decode.
  auto straight = pngDecode(pngEncode(*pre, PngChannels::rgba)->data(), pngEncode(*pre, PngChannels::rgba)->size());
  ASSERT_TRUE(straight);
  EXPECT_NEAR(straight->data()[0], 199, 1);
  EXPECT_NEAR(straight->data()[2], 100, 1);
  EXPECT_EQ(straight->data()[3], 128);
}

TEST_F(JpegPng, PngFilesAreReplacedAndAMissingFolderFails) {
  const auto dir = pelio::test::makeTempDir("png");
  const auto path = dir / "crop.png";
  { std::ofstream(path) << "old contents"; }
  ASSERT_EQ(pngWriteFile(*gradient(20, 10), PngChannels::rgb, path), kStatusOK);
  auto img = imageSourceFirstImage(path);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width(), 20u);
  size_t entries = 0;
  // Each regular file adds one, so a leftover beside crop.png would make the count two.
  for (auto& e : std::filesystem::directory_iterator(dir)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  // The writer must report the missing folder and not create it.
  const auto missing = dir / "no-such-folder" / "crop.png";
  EXPECT_EQ(pngWriteFile(*gradient(20, 10), PngChannels::rgb, missing), kErrPngFile);
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
  EXPECT_FALSE(imageSourceFirstImage(dir / "absent.png"));
  EXPECT_FALSE(imageSourceFirstImage(dir));
}

TEST_F(JpegPng, ImageSourceReadsJpegFiles) {
  const auto dir = pelio::test::makeTempDir("jpeg");
  auto bytes = *jpegEncode(*gradient(48, 27), 0.9);
  { std::ofstream(dir / "wall.jpg", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }
  // The output stream was a temporary, so the file is flushed and closed before it is read here.
  auto img = imageSourceFirstImage(dir / "wall.jpg");
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width(), 48u);
  EXPECT_EQ(img->height(), 27u);
}

}  // namespace
}  // namespace plat::media
