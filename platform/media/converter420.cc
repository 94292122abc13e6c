/*
 * Converts BGRA pictures to two-plane YCbCr in integer arithmetic, splitting the rows among a
 * fixed set of threads. convert() checks the buffers, publishes one job (views, format, bands)
 * under mutex_, raises generation_ to wake the workers, converts band 0 itself and waits until
 * pending_ is 0. Each thread goes through runBand() to one of the two row functions, which can
 * also be called without a Converter420. These take a weight table and hand the rows to a loop
 * body built for several instruction sets.
 */
#include "platform/media/converter420.h"

#include <pthread.h>

#include <algorithm>

#include "platform/media/knob_status.h"
#include "platform/media/simd_level.h"

namespace plat::media {

namespace {

// Coefficients in 2^-20 units. Sums of 2×2 blocks reach 1020 per channel, so
// every intermediate stays well inside 32 bits.
constexpr int kShift = 20;
constexpr double kOne = double(1 << kShift);
constexpr double kKr = 0.2126, kKg = 0.7152, kKb = 0.0722;
// These are 2 × (1 − kKb) and 2 × (1 − kKr), which keeps the scaled colour differences within
// ±0.5; a changed weight must carry over to them.
constexpr double kCbDiv = 1.8556, kCrDiv = 1.5748;

// Rounds to nearest. The cast truncates toward zero, so the half takes the sign of v: −7.8 becomes
// −8.3 and then −8, where adding 0.5 would give −7.
constexpr int32_t fix(double v) { return int32_t(v * kOne + (v < 0 ? -0.5 : 0.5)); }

struct Coefficients {
  int32_t yR, yG, yB, yOffset;
  // Chroma of one pixel (4:4:4) and of a 2×2 block sum (4:2:0).
  int32_t cbR, cbG, cbB, crR, crG, crB, cOffset;
  int32_t cb4R, cb4G, cb4B, cr4R, cr4G, cr4B;
  int32_t yMin, yMax, cMin, cMax;
};

constexpr Coefficients makeCoefficients(YCbCrRange range) {
  const bool video = range == YCbCrRange::video;
  const double ys = video ? 219.0 / 255.0 : 1.0;
  const double cs = video ? 224.0 / 255.0 : 1.0;
  const double yo = video ? 16.0 : 0.0;
  // (B − Y') and (R − Y') expanded into R, G, B weights.
  const double cbk = cs / kCbDiv, crk = cs / kCrDiv;
  Coefficients c{};
  c.yR = fix(kKr * ys);
  c.yG = fix(kKg * ys);
  c.yB = fix(kKb * ys);
  // The extra 0.5 turns the truncating shift in luma() into rounding to nearest; cOffset does the
  // same for chroma around 128.
  c.yOffset = fix(yo + 0.5);
  c.cbR = fix(-kKr * cbk);
  c.cbG = fix(-kKg * cbk);
  c.cbB = fix((1 - kKb) * cbk);
  c.crR = fix((1 - kKr) * crk);
  c.crG = fix(-kKg * crk);
  c.crB = fix(-kKb * crk);
  c.cOffset = fix(128.5);
  // A quarter of the per-pixel weights, because they multiply a sum of four pixels. The block
  // average is thus not rounded separately before the final shift.
  c.cb4R = fix(-kKr * cbk / 4);
  c.cb4G = fix(-kKg * cbk / 4);
  c.cb4B = fix((1 - kKb) * cbk / 4);
  c.cr4R = fix((1 - kKr) * crk / 4);
  c.cr4G = fix(-kKg * crk / 4);
  c.cr4B = fix(-kKb * crk / 4);
  c.yMin = video ? 16 : 0;
  c.yMax = video ? 235 : 255;
  c.cMin = video ? 16 : 0;
  c.cMax = video ? 240 : 255;
  return c;
}

constexpr Coefficients kVideo = makeCoefficients(YCbCrRange::video);
constexpr Coefficients kFull = makeCoefficients(YCbCrRange::full);

// The clamp must come before the narrowing cast. Full-range pure blue gives Cb = 127.5 + 128.5 =
// 256, which would wrap to 0 in a uint8_t; the limit makes it 255.
inline uint8_t clampTo(int32_t v, int32_t lo, int32_t hi) { return uint8_t(std::clamp(v, lo, hi)); }

// In full range the weights are 222927, 749942 and 75707, exactly 2^20 together, so a grey pixel
// keeps its value: 200 becomes 200.5 and the shift drops the fraction.
inline uint8_t luma(const Coefficients& k, int32_t r, int32_t g, int32_t b) {
  return clampTo((k.yR * r + k.yG * g + k.yB * b + k.yOffset) >> kShift, k.yMin, k.yMax);
}

// The row loops are compiled for AVX2 and SSE4.1 as well (32-bit multiplies
// vectorise only from SSE4.1 on); simdLevel() picks the best for the machine.

// Two luma rows and their chroma row. The column loop handles pairs; an odd
// last column is its own pair partner.
[[gnu::always_inline]] inline void rowPairBody(const Coefficients& k, const uint8_t* __restrict s0, const uint8_t* __restrict s1,
                    uint8_t* __restrict y0, uint8_t* __restrict y1, uint8_t* __restrict uv,
                    size_t width) {
  const size_t pairs = width / 2;
  for (size_t p = 0; p < pairs; ++p) {
    const uint8_t* a = s0 + 8 * p;
    const uint8_t* b = s1 + 8 * p;
    const int32_t b0 = a[0], g0 = a[1], r0 = a[2];
    const int32_t b1 = a[4], g1 = a[5], r1 = a[6];
    const int32_t b2 = b[0], g2 = b[1], r2 = b[2];
    const int32_t b3 = b[4], g3 = b[5], r3 = b[6];
    y0[2 * p] = luma(k, r0, g0, b0);
    y0[2 * p + 1] = luma(k, r1, g1, b1);
    y1[2 * p] = luma(k, r2, g2, b2);
    y1[2 * p + 1] = luma(k, r3, g3, b3);
    const int32_t rs = r0 + r1 + r2 + r3, gs = g0 + g1 + g2 + g3, bs = b0 + b1 + b2 + b3;
    uv[2 * p] = clampTo((k.cb4R * rs + k.cb4G * gs + k.cb4B * bs + k.cOffset) >> kShift, k.cMin, k.cMax);
    uv[2 * p + 1] = clampTo((k.cr4R * rs + k.cr4G * gs + k.cr4B * bs + k.cOffset) >> kShift, k.cMin, k.cMax);
  }
  if (width % 2) {
    const size_t x = width - 1;
    const uint8_t* a = s0 + 4 * x;
    const uint8_t* b = s1 + 4 * x;
    y0[x] = luma(k, a[2], a[1], a[0]);
    y1[x] = luma(k, b[2], b[1], b[0]);
    // Doubling the last column's two pixels gives the quarter weights their four samples. At width
    // 5, x is 4 and the chroma pair lands in uv[4] and uv[5], so a chroma row needs the width
    // rounded up to even, in bytes.
    const int32_t rs = 2 * (a[2] + b[2]), gs = 2 * (a[1] + b[1]), bs = 2 * (a[0] + b[0]);
    uv[2 * pairs] = clampTo((k.cb4R * rs + k.cb4G * gs + k.cb4B * bs + k.cOffset) >> kShift, k.cMin, k.cMax);
    uv[2 * pairs + 1] = clampTo((k.cr4R * rs + k.cr4G * gs + k.cr4B * bs + k.cOffset) >> kShift, k.cMin, k.cMax);
  }
}

[[gnu::always_inline]] inline void row444Body(const Coefficients& k, const uint8_t* __restrict s, uint8_t* __restrict y,
                   uint8_t* __restrict uv, size_t width) {
  for (size_t x = 0; x < width; ++x) {
    const int32_t b = s[4 * x], g = s[4 * x + 1], r = s[4 * x + 2];
    y[x] = luma(k, r, g, b);
    uv[2 * x] = clampTo((k.cbR * r + k.cbG * g + k.cbB * b + k.cOffset) >> kShift, k.cMin, k.cMax);
    uv[2 * x + 1] = clampTo((k.crR * r + k.crG * g + k.crB * b + k.cOffset) >> kShift, k.cMin, k.cMax);
  }
}

// The body is force-inlined so that it is compiled for this function's target; as an ordinary call
// it would keep the baseline instruction set.
[[gnu::target("avx2")]] void rowPairAvx2(const Coefficients& k, const uint8_t* s0, const uint8_t* s1, uint8_t* y0,
                                          uint8_t* y1, uint8_t* uv, size_t width) {
  rowPairBody(k, s0, s1, y0, y1, uv, width);
}
[[gnu::target("sse4.1")]] void rowPairSse41(const Coefficients& k, const uint8_t* s0, const uint8_t* s1,
                                            uint8_t* y0, uint8_t* y1, uint8_t* uv, size_t width) {
  rowPairBody(k, s0, s1, y0, y1, uv, width);
}
void rowPairBase(const Coefficients& k, const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* uv,
                 size_t width) {
  rowPairBody(k, s0, s1, y0, y1, uv, width);
}

void convertRowPair(const Coefficients& k, const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1,
                    uint8_t* uv, size_t width) {
  // There is no default: an unlisted level would leave the rows unwritten, so a new SimdLevel
  // needs a case here and in convertRow444().
  switch (simdLevel()) {
    case SimdLevel::avx2: return rowPairAvx2(k, s0, s1, y0, y1, uv, width);
    case SimdLevel::sse41: return rowPairSse41(k, s0, s1, y0, y1, uv, width);
    case SimdLevel::base: return rowPairBase(k, s0, s1, y0, y1, uv, width);
  }
}

[[gnu::target("avx2")]] void row444Avx2(const Coefficients& k, const uint8_t* s, uint8_t* y, uint8_t* uv,
                                         size_t width) {
  row444Body(k, s, y, uv, width);
}
[[gnu::target("sse4.1")]] void row444Sse41(const Coefficients& k, const uint8_t* s, uint8_t* y, uint8_t* uv,
                                           size_t width) {
  row444Body(k, s, y, uv, width);
}
void row444Base(const Coefficients& k, const uint8_t* s, uint8_t* y, uint8_t* uv, size_t width) {
  row444Body(k, s, y, uv, width);
}

void convertRow444(const Coefficients& k, const uint8_t* s, uint8_t* y, uint8_t* uv, size_t width) {
  switch (simdLevel()) {
    case SimdLevel::avx2: return row444Avx2(k, s, y, uv, width);
    case SimdLevel::sse41: return row444Sse41(k, s, y, uv, width);
    case SimdLevel::base: return row444Base(k, s, y, uv, width);
  }
}

}  // namespace

void convertBGRATo420Rows(const BGRAView& src, const BiPlanarView& dst, YCbCrRange range, size_t rowBegin,
                          size_t rowEnd) {
  const Coefficients& k = range == YCbCrRange::video ? kVideo : kFull;
  rowEnd = std::min(rowEnd, src.height);
  for (size_t row = rowBegin; row < rowEnd; row += 2) {
    // The partner row is bounded by the picture, not by rowEnd, so an odd rowEnd inside the
    // picture would write one luma row beyond the range.
    const size_t next = row + 1 < src.height ? row + 1 : row;
    const uint8_t* s0 = src.base + row * src.bytesPerRow;
    const uint8_t* s1 = src.base + next * src.bytesPerRow;
    uint8_t* y0 = dst.luma + row * dst.lumaBytesPerRow;
    // The last row of an odd picture pairs with itself; its luma is written
    // twice into the same row, which is harmless.
    uint8_t* y1 = dst.luma + next * dst.lumaBytesPerRow;
    uint8_t* uv = dst.chroma + (row / 2) * dst.chromaBytesPerRow;
    convertRowPair(k, s0, s1, y0, y1, uv, src.width);
  }
}

void convertBGRATo444Rows(const BGRAView& src, const BiPlanarView& dst, size_t rowBegin, size_t rowEnd) {
  rowEnd = std::min(rowEnd, src.height);
  for (size_t row = rowBegin; row < rowEnd; ++row)
    convertRow444(kVideo, src.base + row * src.bytesPerRow, dst.luma + row * dst.lumaBytesPerRow,
                  dst.chroma + row * dst.chromaBytesPerRow, src.width);
}

std::unique_ptr<Converter420> Converter420::create(unsigned threads) {
  if (knobFailure("media.conv.create", kErrAllocationFailed)) return nullptr;
  // hardware_concurrency() may return 0, which the lower bound turns into 1. 12 hardware threads
  // give 6 and 32 give 8; an explicit count is not capped.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u);
  return std::unique_ptr<Converter420>(new Converter420(threads));
}

Converter420::Converter420(unsigned threads) {
  // Sized before any thread starts, since workers index it. Band 0 belongs to the caller of
  // convert(), so threads = 4 starts workers 1 to 3.
  bands_.resize(threads);
  workers_.reserve(threads - 1);
  for (size_t i = 1; i < threads; ++i) workers_.emplace_back([this, i] { workerLoop(i); });
}

Converter420::~Converter420() {
  {
    // Without the lock, a worker could test its wait condition just before the change and then
    // sleep through the notification, and the join would hang.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void Converter420::runBand(size_t index) {
  // Job fields are read without mutex_: convert() writes them under the lock before raising
  // generation_, and no later call changes them until pending_ has reached 0.
  const Band band = bands_[index];
  if (band.rowBegin >= band.rowEnd) return;
  if (dstFormat_ == kPixelFormat444v)
    convertBGRATo444Rows(src_, dst_, band.rowBegin, band.rowEnd);
  else
    convertBGRATo420Rows(src_, dst_, dstFormat_ == kPixelFormat420f ? YCbCrRange::full : YCbCrRange::video,
                         band.rowBegin, band.rowEnd);
}

void Converter420::workerLoop(size_t index) {
  pthread_setname_np(pthread_self(), "media-convert");
  // Must start at 0, not at the current generation_. A thread that first runs after convert() has
  // published job 1 still sees a difference and does its band; otherwise pending_ would never
  // reach 0.
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    runBand(index);
    {
      std::lock_guard lock(mutex_);
      if (--pending_ == 0) done_.notify_one();
    }
  }
}

Status Converter420::convert(const PixelBuffer& src, PixelBuffer& dst) {
  if (auto st = knobFailure("media.conv.convert", kErrPixelBufferGeneric)) return *st;
  const FourCC df = dst.pixelFormat();
  if (src.pixelFormat() != kPixelFormatBGRA ||
      (df != kPixelFormat420v && df != kPixelFormat420f && df != kPixelFormat444v))
    return kErrInvalidPixelFormat;
  if (src.width() != dst.width() || src.height() != dst.height()) return kErrInvalidSize;
  const uint8_t* sb = src.baseAddress();
  uint8_t* yb = dst.baseAddressOfPlane(0);
  uint8_t* cb = dst.baseAddressOfPlane(1);
  if (!sb || !yb || !cb) return kErrInvalidArgument;

  // Held until the return, because there is one set of job fields. mutex_ cannot serve for this,
  // as the workers need it while this call waits.
  std::lock_guard call(callMutex_);
  const size_t h = src.height();
  const size_t n = bands_.size();
  // Bands of even row counts, so every chroma row belongs to one band.
  const size_t rowPairs = (h + 1) / 2;
  {
    std::lock_guard lock(mutex_);
    src_ = BGRAView{sb, src.bytesPerRow(), src.width(), h};
    dst_ = BiPlanarView{yb, dst.bytesPerRowOfPlane(0), cb, dst.bytesPerRowOfPlane(1)};
    dstFormat_ = df;
    for (size_t i = 0; i < n; ++i) {
      // Neighbouring bands compute their common edge with the same expression, so they leave no
      // gap or overlap. For h = 5 and n = 2 there are 3 row pairs: band 0 is [0, 2) and band 1 is
      // [2, 5), its end cut from 6. With fewer pairs than threads some bands are empty.
      bands_[i].rowBegin = std::min(h, 2 * (rowPairs * i / n));
      bands_[i].rowEnd = std::min(h, 2 * (rowPairs * (i + 1) / n));
    }
    // Counts workers with empty bands too, since each one counts down once per generation.
    pending_ = workers_.size();
    ++generation_;
  }
  wake_.notify_all();
  runBand(0);
  std::unique_lock lock(mutex_);
  // The workers use raw plane pointers, so returning earlier would let the caller release buffers
  // still in use. With no workers this passes at once.
  done_.wait(lock, [&] { return pending_ == 0; });
  return kStatusOK;
}

}  // namespace plat::media
