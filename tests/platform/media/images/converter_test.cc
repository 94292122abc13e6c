/*
 * Checks Converter420 against a BT.709 model worked out here in doubles. Most tests paint a BGRA
 * source with makeBGRA, convert it into a fresh buffer and let compare420 walk both planes,
 * counting the samples that differ and keeping the largest difference. Solid colours must match
 * exactly, while random pictures may be one step off in a few samples. Further tests use expected
 * numbers written out by hand, or hold the result of several threads against that of one. Knobs
 * outlast the call that sets them, so a test that sets one clears it again.
 */
#include "platform/media/converter420.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "platform/core/knob.h"
#include "platform/media/pixel_buffer.h"

namespace plat::media {
namespace {

struct Rgb {
  int r, g, b;
};

// The BT.709 formulas exactly as written, in doubles.
struct Reference {
  bool video;
  double lumaPrime(Rgb c) const { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }
  // Video range squeezes 0..255 into 16..235. Pure blue has luma 0.0722 × 255 = 18.4, which scales
  // to 15.8 and becomes 32 after adding 16 and rounding; in full range it is 18.
  int y(Rgb c) const {
    double v = video ? lumaPrime(c) * 219 / 255 + 16 : lumaPrime(c);
    return std::clamp(int(std::lround(v)), video ? 16 : 0, video ? 235 : 255);
  }
  // Chroma of a group of pixels from the mean of their differences.
  std::pair<int, int> chroma(const std::vector<Rgb>& px) const {
    // The divisors are 2 × (1 − 0.0722) and 2 × (1 − 0.2126), which bring both differences to
    // −127.5..127.5. The sums stay in doubles, so rounding happens once, after the mean.
    double cb = 0, cr = 0;
    for (auto c : px) {
      cb += (c.b - lumaPrime(c)) / 1.8556;
      cr += (c.r - lumaPrime(c)) / 1.5748;
    }
    const double s = video ? 224.0 / 255.0 : 1.0;
    cb = cb / px.size() * s + 128;
    cr = cr / px.size() * s + 128;
    const int lo = video ? 16 : 0, hi = video ? 240 : 255;
    // The clamp is needed at the top of full range: pure blue gives 127.5 + 128 = 255.5, which can
    // round to 256 and would not fit a byte.
    return {std::clamp(int(std::lround(cb)), lo, hi), std::clamp(int(std::lround(cr)), lo, hi)};
  }
};

// The callback runs once per pixel, row by row from the left, so a seeded generator behind it
// paints the same picture each time. Rows are found through bytesPerRow, which may be larger than
// 4 × w.
PixelBufferRef makeBGRA(size_t w, size_t h, const std::function<Rgb(size_t, size_t)>& colour) {
  auto r = PixelBuffer::create(kPixelFormatBGRA, w, h);
  EXPECT_TRUE(r);
  for (size_t y = 0; y < h; ++y) {
    uint8_t* row = r.buffer->baseAddress() + y * r.buffer->bytesPerRow();
    for (size_t x = 0; x < w; ++x) {
      Rgb c = colour(x, y);
      row[4 * x] = uint8_t(c.b);
      row[4 * x + 1] = uint8_t(c.g);
      row[4 * x + 2] = uint8_t(c.r);
      row[4 * x + 3] = 255;
    }
  }
  return r.buffer;
}

Rgb pixelOf(const PixelBuffer& pb, size_t x, size_t y) {
  const uint8_t* p = pb.baseAddress() + y * pb.bytesPerRow() + 4 * x;
  return {p[2], p[1], p[0]};
}

// Compares every sample of dst with the reference; returns the number of
// samples that differ and the largest difference.
std::pair<size_t, int> compare420(const PixelBuffer& src, const PixelBuffer& dst, bool video) {
  Reference ref{video};
  size_t bad = 0;
  int worst = 0;
  auto note = [&](int got, int want) {
    int d = std::abs(got - want);
    if (d) ++bad;
    worst = std::max(worst, d);
  };
  const size_t w = src.width(), h = src.height();
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x)
      note(dst.baseAddressOfPlane(0)[y * dst.bytesPerRowOfPlane(0) + x], ref.y(pixelOf(src, x, y)));
  // Chroma sizes round up: a picture 5 wide has 3 chroma columns. In the last one x0 is 4 and x1
  // is min(4, 5) = 4, so column 4 is counted twice in the mean and nothing is read past the row.
  for (size_t cy = 0; cy < (h + 1) / 2; ++cy)
    for (size_t cx = 0; cx < (w + 1) / 2; ++cx) {
      // Edge pixels of odd sizes pair with themselves.
      const size_t x0 = 2 * cx, x1 = std::min(w - 1, x0 + 1), y0 = 2 * cy, y1 = std::min(h - 1, y0 + 1);
      auto [cb, cr] = ref.chroma({pixelOf(src, x0, y0), pixelOf(src, x1, y0), pixelOf(src, x0, y1),
                                  pixelOf(src, x1, y1)});
      // Plane 1 holds Cb and Cr interleaved, Cb first, hence two bytes for each chroma column.
      const uint8_t* uv = dst.baseAddressOfPlane(1) + cy * dst.bytesPerRowOfPlane(1) + 2 * cx;
      note(uv[0], cb);
      note(uv[1], cr);
    }
  return {bad, worst};
}

struct Named {
  const char* name;
  Rgb colour;
};

const Named kColours[] = {
    {"white", {255, 255, 255}}, {"black", {0, 0, 0}},        {"red", {255, 0, 0}},
    {"green", {0, 255, 0}},     {"blue", {0, 0, 255}},       {"cyan", {0, 255, 255}},
    {"magenta", {255, 0, 255}}, {"yellow", {255, 255, 0}},   {"grey1", {1, 1, 1}},
    {"grey127", {127, 127, 127}}, {"grey128", {128, 128, 128}}, {"grey254", {254, 254, 254}},
    {"orange", {255, 128, 0}},  {"navy", {0, 0, 128}},       {"skin", {224, 172, 105}},
};

TEST(Converter420, SolidColoursMatchTheReferenceExactlyInBothRanges) {
  auto conv = Converter420::create(3);
  ASSERT_TRUE(conv);
  for (FourCC fmt : {kPixelFormat420v, kPixelFormat420f}) {
    for (const auto& c : kColours) {
      SCOPED_TRACE(std::string(c.name) + " " + fourCharText(fmt));
      // With one colour in the whole picture the mean of a 2×2 group equals the pixel itself, so a
      // mismatch points to the coefficients, the rounding or the clamping, not to the choice of
      // neighbours.
      auto src = makeBGRA(6, 4, [&](size_t, size_t) { return c.colour; });
      auto dst = PixelBuffer::create(fmt, 6, 4).buffer;
      ASSERT_EQ(conv->convert(*src, *dst), kStatusOK);
      auto [bad, worst] = compare420(*src, *dst, fmt == kPixelFormat420v);
      EXPECT_EQ(bad, 0u) << "worst " << worst;
    }
  }
}

TEST(Converter420, VideoAndFullRangeEndpoints) {
  auto conv = Converter420::create(1);
  // These values do not come from Reference, so they check the model as well. Red in video range:
  // luma 54.2 × 219 / 255 + 16 = 62.6, so 63; Cb is −54.2 / 1.8556 × 224 / 255 + 128 = 102.3, so
  // 102; Cr reaches the limit of 240.
  struct Case {
    FourCC fmt;
    Rgb colour;
    int y, cb, cr;
  } cases[] = {
      {kPixelFormat420v, {255, 255, 255}, 235, 128, 128}, {kPixelFormat420v, {0, 0, 0}, 16, 128, 128},
      {kPixelFormat420v, {0, 0, 255}, 32, 240, 118},      {kPixelFormat420v, {255, 0, 0}, 63, 102, 240},
      {kPixelFormat420f, {255, 255, 255}, 255, 128, 128}, {kPixelFormat420f, {0, 0, 0}, 0, 128, 128},
      {kPixelFormat420f, {0, 0, 255}, 18, 255, 116},      {kPixelFormat420f, {255, 0, 0}, 54, 99, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fourCharText(c.fmt) + " " + std::to_string(c.colour.r) + "," + std::to_string(c.colour.g) +
                 "," + std::to_string(c.colour.b));
    auto src = makeBGRA(2, 2, [&](size_t, size_t) { return c.colour; });
    auto dst = PixelBuffer::create(c.fmt, 2, 2).buffer;
    ASSERT_EQ(conv->convert(*src, *dst), kStatusOK);
    EXPECT_EQ(dst->baseAddressOfPlane(0)[0], c.y);
    EXPECT_EQ(dst->baseAddressOfPlane(1)[0], c.cb);
    EXPECT_EQ(dst->baseAddressOfPlane(1)[1], c.cr);
  }
}

// Odd sizes exercise the last column and row, which pair with themselves;
// a row pad knob makes every row longer than the picture, so code that
// assumes tight rows writes or reads the wrong bytes.
TEST(Converter420, OddSizesAndPaddedRowsMatchTheReference) {
  // The knob must be set before the buffers are created, because it changes their row length at
  // creation.
  knob::set("media.pb.extraRowPad", "20");
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  auto conv = Converter420::create(4);
  for (auto [w, h] : {std::pair<size_t, size_t>{1, 1}, {3, 5}, {37, 23}, {64, 2}, {129, 67}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto src = makeBGRA(w, h, [&](size_t, size_t) { return Rgb{byte(rng), byte(rng), byte(rng)}; });
    // Proves that the padding took effect; with tight rows the rest of the test would pass without
    // testing row lengths.
    ASSERT_NE(src->bytesPerRow(), 4 * w);
    for (FourCC fmt : {kPixelFormat420v, kPixelFormat420f}) {
      auto dst = PixelBuffer::create(fmt, w, h).buffer;
      ASSERT_EQ(conv->convert(*src, *dst), kStatusOK);
      auto [bad, worst] = compare420(*src, *dst, fmt == kPixelFormat420v);
      // Fixed point may round a value that lies within 1e-4 of a half the
      // other way; anything more is a fault.
      EXPECT_LE(worst, 1);
      // The picture has at most about 1.5 samples per pixel, and roughly one in several hundred
      // may differ. For 129×67 the limit is 17286 / 500 + 1 = 35; for 1×1 the division gives 0 and
      // the added 1 still allows a single miss.
      EXPECT_LE(bad, (w * h * 2) / 500 + 1);
    }
  }
  knob::clear("media.pb.extraRowPad");
}

TEST(Converter420, EdgeColumnsAndRowsKeepTheirOwnColour) {
  // A 5×3 picture: black everywhere except a white last column and last row.
  auto conv = Converter420::create(2);
  auto src = makeBGRA(5, 3, [](size_t x, size_t y) {
    return x == 4 || y == 2 ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
  });
  auto dst = PixelBuffer::create(kPixelFormat420v, 5, 3).buffer;
  ASSERT_EQ(conv->convert(*src, *dst), kStatusOK);
  const uint8_t* y = dst->baseAddressOfPlane(0);
  const size_t bpr = dst->bytesPerRowOfPlane(0);
  EXPECT_EQ(y[0], 16);
  EXPECT_EQ(y[4], 235);
  EXPECT_EQ(y[2 * bpr + 0], 235);
  // Five columns and three rows halve to 3 and 2, rounded up, so the white edges have chroma
  // samples of their own.
  EXPECT_EQ(dst->widthOfPlane(1), 3u);
  EXPECT_EQ(dst->heightOfPlane(1), 2u);
  auto [bad, worst] = compare420(*src, *dst, true);
  EXPECT_EQ(bad, 0u) << worst;
}

TEST(Converter420, FourFourFourKeepsEveryPixelsChroma) {
  auto conv = Converter420::create(3);
  // The step of 3 per row gives pixels next to each other, sideways and downwards, different
  // colours. A converter that averaged chroma over neighbours would miss the one-pixel reference
  // below.
  auto src = makeBGRA(7, 5, [](size_t x, size_t y) {
    return kColours[(x + 3 * y) % std::size(kColours)].colour;
  });
  auto dst = PixelBuffer::create(kPixelFormat444v, 7, 5).buffer;
  ASSERT_EQ(conv->convert(*src, *dst), kStatusOK);
  Reference ref{true};
  for (size_t y = 0; y < 5; ++y)
    for (size_t x = 0; x < 7; ++x) {
      Rgb c = pixelOf(*src, x, y);
      auto [cb, cr] = ref.chroma({c});
      EXPECT_EQ(dst->baseAddressOfPlane(0)[y * dst->bytesPerRowOfPlane(0) + x], ref.y(c));
      const uint8_t* uv = dst->baseAddressOfPlane(1) + y * dst->bytesPerRowOfPlane(1) + 2 * x;
      EXPECT_EQ(uv[0], cb) << x << "," << y;
      EXPECT_EQ(uv[1], cr) << x << "," << y;
    }
}

TEST(Converter420, ParallelBandsGiveTheSameBytesAsOneThread) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  auto src = makeBGRA(302, 190, [&](size_t, size_t) { return Rgb{byte(rng), byte(rng), byte(rng)}; });
  auto one = PixelBuffer::create(kPixelFormat420v, 302, 190).buffer;
  auto many = PixelBuffer::create(kPixelFormat420v, 302, 190).buffer;
  ASSERT_EQ(Converter420::create(1)->convert(*src, *one), kStatusOK);
  // Neither 190 luma rows nor 95 chroma rows divide evenly by 7, so the bands cannot all be the
  // same height. The repeated runs give an error that depends on thread timing more chances to
  // show.
  auto conv = Converter420::create(7);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(conv->convert(*src, *many), kStatusOK);
  EXPECT_EQ(0, std::memcmp(one->baseAddressOfPlane(0), many->baseAddressOfPlane(0), one->dataSize()));
}

TEST(Converter420, RefusesMismatchedBuffersAndObeysKnobs) {
  auto conv = Converter420::create(2);
  auto src = makeBGRA(4, 4, [](size_t, size_t) { return Rgb{1, 2, 3}; });
  auto small = PixelBuffer::create(kPixelFormat420v, 2, 4).buffer;
  auto bgra = PixelBuffer::create(kPixelFormatBGRA, 4, 4).buffer;
  auto good = PixelBuffer::create(kPixelFormat420v, 4, 4).buffer;
  // One fault at a time: a destination of the wrong width, a destination that is not a planar
  // format, then a source that is not BGRA.
  EXPECT_EQ(conv->convert(*src, *small), kErrInvalidSize);
  EXPECT_EQ(conv->convert(*src, *bgra), kErrInvalidPixelFormat);
  EXPECT_EQ(conv->convert(*good, *good), kErrInvalidPixelFormat);
  // The last argument limits the knob to one use, so the first call returns the given status and
  // the next one succeeds without any clearing.
  knob::set("media.conv.convert", "-12345", 1);
  EXPECT_EQ(conv->convert(*src, *good), -12345);
  EXPECT_EQ(conv->convert(*src, *good), kStatusOK);
  knob::set("media.conv.create", "fail");
  EXPECT_EQ(Converter420::create(), nullptr);
  // The creation knob was set without a limit, so it has to be removed before another test makes a
  // converter.
  knob::clearAll();
}

}  // namespace
}  // namespace plat::media
