// The comparison of a decoded stripe with the source frame: PSNR of luma and
// chroma, the luma's mean squared error and the worst and 95th-percentile
// 64 × 64 blocks, on the cases whose values are known in closed form, and
// the buffers it cannot measure.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "platform/core/knob.h"
#include "platform/media/pixel_buffer.h"
#include "selftest/picture_compare.h"

namespace pelio::test {
namespace {

namespace media = plat::media;

// A source with texture in both planes, so a comparison against the wrong
// rows shows.
const Frame& source() {
  static const Frame f = [] {
    Frame s;
    for (size_t i = 0; i < s.luma.size(); ++i) s.luma[i] = uint8_t(16 + (i * 7 + i / 3840) % 200);
    for (size_t i = 0; i < s.chroma.size(); ++i) s.chroma[i] = uint8_t(16 + (i * 13 + i / 3840 * 3) % 200);
    return s;
  }();
  return f;
}

// Source rows y0 ..< y0 + rows as a '420v' buffer of rows longer than the
// picture (so reading with the wrong row length shows), then `change`
// applied to its planes.
using Change = std::function<void(media::PixelBuffer&)>;
media::PixelBufferRef stripeOf(int64_t y0, int64_t rows, const Change& change = {}) {
  plat::knob::set("media.pb.extraRowPad", "64");
  auto made = media::PixelBuffer::create(media::kPixelFormat420v, 3840, size_t(rows));
  plat::knob::clear("media.pb.extraRowPad");
  if (!made) return nullptr;
  media::PixelBuffer& pb = *made.buffer;
  pb.lock(media::kLockReadWrite);
  for (int64_t i = 0; i < rows; ++i)
    std::memcpy(pb.baseAddressOfPlane(0) + size_t(i) * pb.bytesPerRowOfPlane(0), source().lumaRow(y0 + i), 3840);
  for (int64_t j = 0; j < (rows + 1) / 2; ++j)
    std::memcpy(pb.baseAddressOfPlane(1) + size_t(j) * pb.bytesPerRowOfPlane(1), source().chromaRow(y0 / 2 + j),
                3840);
  if (change) change(pb);
  pb.unlock(media::kLockReadWrite);
  return made.buffer;
}

uint8_t& lumaAt(media::PixelBuffer& pb, int64_t row, int64_t x) {
  return pb.baseAddressOfPlane(0)[size_t(row) * pb.bytesPerRowOfPlane(0) + size_t(x)];
}

// A luma byte moved by `d` (the source stays in 16..215, so ±1 always fits).
void offBy(media::PixelBuffer& pb, int64_t row, int64_t x, int d) {
  uint8_t& v = lumaAt(pb, row, x);
  v = uint8_t(int(v) + d);
}

struct CompareCase {
  const char* what;
  int64_t y0, rows;
  Change change;
  double psnrY, psnrUV, mseY, worstBlockY, p95BlockY;
};

const double k48 = 10 * std::log10(65025.0);  // 48.13

TEST(PictureCompare, KnownValues) {
  const CompareCase cases[] = {
      {"identical", 0, 1088, {}, 99, 99, 0, 99, 99},
      {"identical lower stripe", 1088, 1072, {}, 99, 99, 0, 99, 99},
      {"every luma byte off by 1", 0, 1088,
       [](media::PixelBuffer& pb) {
         for (int64_t r = 0; r < 1088; ++r)
           for (int64_t x = 0; x < 3840; ++x) offBy(pb, r, x, (r + x) % 2 ? 1 : -1);
       },
       k48, 99, 1, k48, k48},
      {"every chroma byte off by 1", 0, 1088,
       [](media::PixelBuffer& pb) {
         for (int64_t j = 0; j < 544; ++j)
           for (int64_t b = 0; b < 3840; ++b) pb.baseAddressOfPlane(1)[size_t(j) * pb.bytesPerRowOfPlane(1) + size_t(b)] += 1;
       },
       99, k48, 0, 99, 99},
      // The last 48 of 1072 rows are no complete block row.
      {"error in the last 48 of 1072 rows", 1088, 1072,
       [](media::PixelBuffer& pb) {
         for (int64_t r = 1024; r < 1072; ++r)
           for (int64_t x = 0; x < 3840; ++x) offBy(pb, r, x, 1);
       },
       10 * std::log10(65025.0 * 1072 / 48), 99, 48.0 / 1072, 99, 99},
      // Blocks 0..59 of the first block row each hold one byte off by 1..60:
      // sorted largest first, index 1020 / 20 = 51 is the block off by 9.
      {"p95 is entry count / 20 of the errors, largest first", 0, 1088,
       [](media::PixelBuffer& pb) {
         for (int64_t b = 0; b < 60; ++b) {
           const int d = int(b) + 1;
           offBy(pb, 0, 64 * b, lumaAt(pb, 0, 64 * b) + d <= 255 ? d : -d);
         }
       },
       10 * std::log10(65025.0 * 1088 * 3840 / 73810), 99, 73810.0 / (1088 * 3840),
       10 * std::log10(65025.0 * 4096 / 3600), 10 * std::log10(65025.0 * 4096 / 81)},
      {"one row: no chroma compared", 0, 1,
       [](media::PixelBuffer& pb) { std::memset(pb.baseAddressOfPlane(1), 16, 3840); }, 99, 99, 0, 99, 99},
      {"fewer than 64 rows: no blocks", 0, 62, [](media::PixelBuffer& pb) { offBy(pb, 10, 10, 1); },
       10 * std::log10(65025.0 * 62 * 3840), 99, 1.0 / (62 * 3840), 99, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pb = stripeOf(c.y0, c.rows, c.change);
    ASSERT_TRUE(pb);
    auto got = compare(*pb, source(), c.y0, c.rows);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 5u);
    auto expect = [&](std::string_view key, double want) {
      EXPECT_NEAR(got->at(std::string(key)), want, 0.005) << key;
    };
    expect(kPsnrY, c.psnrY);
    expect(kPsnrUV, c.psnrUV);
    expect(kMseY, c.mseY);
    expect(kWorstBlockY, c.worstBlockY);
    expect(kP95BlockY, c.p95BlockY);
  }
}

TEST(PictureCompare, SingleByteOffBy255) {
  // A 255 error needs a source byte at an end of the range: the source's own
  // byte is replaced by one 255 away from the buffer's.
  Frame src = source();
  src.luma[size_t(700 * 3840 + 2000)] = 255;
  auto pb = stripeOf(0, 1088, [](media::PixelBuffer& b) { lumaAt(b, 700, 2000) = 0; });
  ASSERT_TRUE(pb);
  auto got = compare(*pb, src, 0, 1088);
  ASSERT_TRUE(got.has_value());
  EXPECT_NEAR(got->at("worstBlockY"), 36.12, 0.005);  // 10 log10(4096)
  EXPECT_EQ(got->at("p95BlockY"), 99);
  EXPECT_NEAR(got->at("mseY"), 65025.0 / (1088 * 3840), 1e-9);
  EXPECT_EQ(got->at("psnrUV"), 99);
}

TEST(PictureCompare, PsnrOfAMeanSquaredError) {
  EXPECT_EQ(psnr(0), 99);
  EXPECT_EQ(psnr(1e-10), 99);
  EXPECT_NEAR(psnr(1), 48.1308, 1e-4);
  EXPECT_NEAR(psnr(65025), 0, 1e-12);
}

TEST(PictureCompare, BuffersItCannotMeasure) {
  auto stripe = stripeOf(0, 64);
  ASSERT_TRUE(stripe);
  EXPECT_FALSE(compare(*stripe, source(), 1, 64).has_value());     // odd first row
  EXPECT_FALSE(compare(*stripe, source(), 0, 65).has_value());     // more rows than the buffer
  EXPECT_FALSE(compare(*stripe, source(), 2100, 64).has_value());  // past the source's end
  EXPECT_FALSE(compare(*stripe, source(), 0, 0).has_value());
  auto narrow = media::PixelBuffer::create(media::kPixelFormat420v, 1920, 64);
  auto bgra = media::PixelBuffer::create(media::kPixelFormatBGRA, 3840, 64);
  ASSERT_TRUE(narrow && bgra);
  EXPECT_FALSE(compare(*narrow.buffer, source(), 0, 64).has_value());
  EXPECT_FALSE(compare(*bgra.buffer, source(), 0, 64).has_value());
  plat::knob::set("media.pb.nullBase", "1");
  EXPECT_FALSE(compare(*stripe, source(), 0, 64).has_value());
  plat::knob::clear("media.pb.nullBase");
  plat::knob::set("media.pb.lock", "fail");
  EXPECT_FALSE(compare(*stripe, source(), 0, 64).has_value());
  plat::knob::clear("media.pb.lock");
  // Nothing left locked on any way out.
  EXPECT_EQ(stripe->lockCount(), 0);
}

}  // namespace
}  // namespace pelio::test
