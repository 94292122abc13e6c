#include "platform/media/pixel_transfer.h"

#include <immintrin.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/media/converter420.h"
#include "platform/media/knob_status.h"
#include "platform/media/simd_level.h"

namespace plat::media {

namespace {

constexpr int kWeightBits = 14;
constexpr int kMidBits = 6;  // extra precision kept between the two passes

// One axis of the resampler: for each output sample the first source index
// and `taps` weights (summing to 2^14), edge samples replicated.
struct Filter {
  size_t taps = 0;
  std::vector<int32_t> start;
  std::vector<int16_t> weights;
  // The same weights as pairs of neighbouring taps, (w[2p], w[2p + 1]) packed
  // into one int32, laid out pair by pair over all outputs
  // (pairs[p * outputs + i]); an odd last tap is paired with a zero. This is
  // the operand layout of a multiply-add over 16-bit pairs.
  size_t pairCount = 0;
  std::vector<int32_t> pairs;
  // For each group of eight outputs whose taps all lie within 17 samples of
  // the group's first start (windowFits), each pair's offset from that
  // start, per output: windowAt[(g * pairCount + p) * 8 + j]. Such a group
  // is served from two plain loads and permutes instead of a gather.
  std::vector<uint8_t> windowFits;
  std::vector<int32_t> windowAt;
};

// Samples a row buffer holds past the source's end: the gather's
// zero-weighted partner of an odd last tap and the permute windows' reach.
constexpr size_t kRowPad = 17;

Filter makeFilter(size_t srcLen, size_t dstLen) {
  Filter f;
  const double scale = double(srcLen) / double(dstLen);
  const double radius = std::max(1.0, scale);
  const size_t kernelTaps = size_t(std::ceil(2 * radius)) + 1;
  // Taps past the source's end would only ever carry zero weights (they fold
  // onto the edge), but reading them would leave the row: keep at most
  // srcLen.
  f.taps = std::min(kernelTaps, srcLen);
  f.start.resize(dstLen);
  f.weights.assign(dstLen * f.taps, 0);
  std::vector<double> w(kernelTaps);
  for (size_t i = 0; i < dstLen; ++i) {
    const double c = (double(i) + 0.5) * scale - 0.5;
    const long first = long(std::floor(c - radius)) + 1;
    double sum = 0;
    for (size_t t = 0; t < kernelTaps; ++t) {
      w[t] = std::max(0.0, 1.0 - std::fabs(double(first + long(t)) - c) / radius);
      sum += w[t];
    }
    // Fold taps outside the source onto its edge samples, so start..start+taps
    // always lies inside [0, srcLen).
    const long lo = 0, hi = long(srcLen) - 1;
    long s = std::clamp(first, lo, std::max(lo, hi - long(f.taps) + 1));
    f.start[i] = int32_t(s);
    int16_t* out = &f.weights[i * f.taps];
    int total = 0;
    size_t biggest = 0;
    for (size_t t = 0; t < kernelTaps; ++t) {
      const long src = std::clamp(first + long(t), lo, hi);
      const long slot = std::clamp(src - s, 0L, long(f.taps) - 1);
      const int q = int(std::lround(w[t] / sum * (1 << kWeightBits)));
      out[slot] = int16_t(out[slot] + q);
      total += q;
    }
    for (size_t t = 0; t < f.taps; ++t)
      if (out[t] > out[biggest]) biggest = t;
    out[biggest] = int16_t(out[biggest] + ((1 << kWeightBits) - total));
  }
  f.pairCount = (f.taps + 1) / 2;
  f.pairs.assign(f.pairCount * dstLen, 0);
  for (size_t i = 0; i < dstLen; ++i)
    for (size_t t = 0; t < f.taps; ++t) {
      const uint32_t w = uint16_t(f.weights[i * f.taps + t]);
      f.pairs[(t / 2) * dstLen + i] |= int32_t(t % 2 ? w << 16 : w);
    }
  const size_t groups = dstLen / 8;
  f.windowFits.assign(groups, 0);
  f.windowAt.assign(groups * f.pairCount * 8, 0);
  for (size_t g = 0; g < groups; ++g) {
    const int32_t base = f.start[8 * g];
    bool fits = true;
    for (size_t p = 0; p < f.pairCount; ++p)
      for (size_t j = 0; j < 8; ++j) {
        const int32_t k = f.start[8 * g + j] - base + int32_t(2 * p);
        fits = fits && k <= 15;
        f.windowAt[(g * f.pairCount + p) * 8 + j] = k;
      }
    f.windowFits[g] = fits;
  }
  return f;
}

// A plane of `channels` interleaved samples per pixel (1, or 2 for CbCr).
struct PlaneIn {
  const uint8_t* base;
  size_t bytesPerRow, width, height, channels;
};
struct PlaneOut {
  uint8_t* base;  // at the picture rectangle's origin
  size_t bytesPerRow;
};

void fillPlane(uint8_t* base, size_t bytesPerRow, size_t rows, size_t rowBytes, uint8_t value) {
  for (size_t y = 0; y < rows; ++y) std::memset(base + y * bytesPerRow, value, rowBytes);
}

// Fills interleaved chroma pairs or single samples.
void fillRect(uint8_t* base, size_t bytesPerRow, size_t step, size_t x, size_t y, size_t w, size_t h,
              uint8_t value) {
  for (size_t r = 0; r < h; ++r) {
    uint8_t* row = base + (y + r) * bytesPerRow + x * step;
    if (step == 1) {
      std::memset(row, value, w);
    } else {
      for (size_t c = 0; c < w; ++c) row[c * step] = value;
    }
  }
}

// One output row of the vertical pass: a weighted sum of `taps` source rows,
// 32-bit accumulators in blocks that stay in registers or L1.
[[gnu::always_inline]] inline void verticalBody(const uint8_t* first, size_t bytesPerRow, const int16_t* w,
                                                size_t taps, uint16_t* __restrict out, size_t n) {
  constexpr int drop = kWeightBits - kMidBits;
  for (size_t x0 = 0; x0 < n; x0 += 256) {
    int32_t acc[256];
    const size_t m = std::min<size_t>(256, n - x0);
    for (size_t x = 0; x < m; ++x) acc[x] = 1 << (drop - 1);
    for (size_t t = 0; t < taps; ++t) {
      const uint8_t* __restrict row = first + t * bytesPerRow + x0;
      const int32_t wt = w[t];
      if (wt == 0) continue;
      for (size_t x = 0; x < m; ++x) acc[x] += wt * row[x];
    }
    for (size_t x = 0; x < m; ++x) out[x0 + x] = uint16_t(acc[x] >> drop);
  }
}

[[gnu::target("avx2")]] void verticalAvx2(const uint8_t* first, size_t bpr, const int16_t* w, size_t taps,
                                           uint16_t* out, size_t n) {
  verticalBody(first, bpr, w, taps, out, n);
}
[[gnu::target("sse4.1")]] void verticalSse41(const uint8_t* first, size_t bpr, const int16_t* w, size_t taps,
                                             uint16_t* out, size_t n) {
  verticalBody(first, bpr, w, taps, out, n);
}
void verticalBase(const uint8_t* first, size_t bpr, const int16_t* w, size_t taps, uint16_t* out, size_t n) {
  verticalBody(first, bpr, w, taps, out, n);
}


struct RangeTables {
  uint8_t fullToVideoLuma[256], fullToVideoChroma[256];
  RangeTables() {
    for (int i = 0; i < 256; ++i) {
      fullToVideoLuma[i] = uint8_t(std::lround(i * 219.0 / 255.0 + 16));
      fullToVideoChroma[i] = uint8_t(std::clamp(std::lround((i - 128) * 224.0 / 255.0 + 128), 16L, 240L));
    }
  }
};

const RangeTables& rangeTables() {
  static const RangeTables tables;
  return tables;
}

// BT.601 YCbCr to BT.709 video range, in place over the picture's
// rectangle: JFIF's full range (luma 0–255, chroma ±127.5) or video range
// (16–235, ±112). R'G'B' stays the same; only the matrix and the range
// change, so luma takes a little of the chroma and chroma mixes its two
// components. Coefficients in 2^-16 units.
struct Rematrix601To709 {
  int32_t yY, yOffset, yCb, yCr, cbCb, cbCr, crCb, crCr;
  Rematrix601To709(double lumaBlack, double lumaSpan, double chromaSpan) {
    const double a = -0.7152 * 0.344136 + 0.0722 * 1.772;  // Cb's share of BT.709 Y'
    const double b = 0.2126 * 1.402 - 0.7152 * 0.714136;   // Cr's share
    auto fix = [](double v) { return int32_t(std::lround(v * 65536)); };
    yY = fix(219.0 / lumaSpan);
    yOffset = fix(16.0 - lumaBlack * 219.0 / lumaSpan);
    yCb = fix(219.0 / chromaSpan * a);
    yCr = fix(219.0 / chromaSpan * b);
    cbCb = fix(224.0 / chromaSpan * (1.772 - a) / 1.8556);
    cbCr = fix(224.0 / chromaSpan * -b / 1.8556);
    crCb = fix(224.0 / chromaSpan * -a / 1.5748);
    crCr = fix(224.0 / chromaSpan * (1.402 - b) / 1.5748);
  }
};

const Rematrix601To709& jfifTo709() {
  static const Rematrix601To709 k(0, 255, 255);
  return k;
}
const Rematrix601To709& video601To709() {
  static const Rematrix601To709 k(16, 219, 224);
  return k;
}

// One luma row: bias holds each pixel's chroma share, already expanded.
[[gnu::always_inline]] inline void rematrixLumaBody(uint8_t* __restrict yr, const int32_t* __restrict bias,
                                                    int32_t yY, size_t w) {
  for (size_t x = 0; x < w; ++x) yr[x] = uint8_t(std::clamp((yY * yr[x] + bias[x]) >> 16, 16, 235));
}
[[gnu::target("avx2")]] void rematrixLumaAvx2(uint8_t* yr, const int32_t* bias, int32_t yY, size_t w) {
  rematrixLumaBody(yr, bias, yY, w);
}
[[gnu::target("sse4.1")]] void rematrixLumaSse41(uint8_t* yr, const int32_t* bias, int32_t yY, size_t w) {
  rematrixLumaBody(yr, bias, yY, w);
}
void rematrixLumaBase(uint8_t* yr, const int32_t* bias, int32_t yY, size_t w) { rematrixLumaBody(yr, bias, yY, w); }


// Rows [yBegin, yEnd) of luma and [cBegin, cEnd) of chroma, the chroma rows
// being those the luma rows read: luma takes its share from chroma before
// chroma itself is rewritten.
void rematrixRows(const Rematrix601To709& k, uint8_t* y, size_t yBpr, uint8_t* c, size_t cBpr, size_t w,
                  size_t shift, size_t yBegin, size_t yEnd, size_t cBegin, size_t cEnd, std::vector<int32_t>& bias) {
  constexpr int32_t half = 1 << 15;
  if (bias.size() < w + 1) bias.resize(w + 1);
  const size_t cw = shift ? (w + 1) / 2 : w;
  for (size_t r = yBegin; r < yEnd; ++r) {
    const uint8_t* cr = c + (r >> shift) * cBpr;
    for (size_t i = 0; i < cw; ++i) {
      const int32_t b = k.yCb * (cr[2 * i] - 128) + k.yCr * (cr[2 * i + 1] - 128) + k.yOffset + half;
      if (shift) {
        bias[2 * i] = b;
        bias[2 * i + 1] = b;
      } else {
        bias[i] = b;
      }
    }
    uint8_t* yr = y + r * yBpr;
    switch (simdLevel()) {
      case SimdLevel::avx2: rematrixLumaAvx2(yr, bias.data(), k.yY, w); break;
      case SimdLevel::sse41: rematrixLumaSse41(yr, bias.data(), k.yY, w); break;
      case SimdLevel::base: rematrixLumaBase(yr, bias.data(), k.yY, w); break;
    }
  }
  for (size_t r = cBegin; r < cEnd; ++r) {
    uint8_t* cr = c + r * cBpr;
    for (size_t x = 0; x < cw; ++x) {
      const int32_t cb = cr[2 * x] - 128, crv = cr[2 * x + 1] - 128;
      const int32_t ob = (k.cbCb * cb + k.cbCr * crv + (128 << 16) + half) >> 16;
      const int32_t orr = (k.crCb * cb + k.crCr * crv + (128 << 16) + half) >> 16;
      cr[2 * x] = uint8_t(std::clamp(ob, 16, 240));
      cr[2 * x + 1] = uint8_t(std::clamp(orr, 16, 240));
    }
  }
}

// The tap count is fixed per filter; making it a constant lets the compiler
// unroll the inner loop for the common small filters.
template <size_t kChannels, size_t kTaps>
void horizontalTaps(const Filter& fx, const uint16_t* __restrict src, uint8_t* __restrict dst, size_t ow,
                    const uint8_t* lut) {
  constexpr int shift = kWeightBits + kMidBits;
  const size_t taps = kTaps ? kTaps : fx.taps;
  const int16_t* __restrict weights = fx.weights.data();
  const int32_t* __restrict starts = fx.start.data();
  for (size_t x = 0; x < ow; ++x) {
    const int16_t* w = weights + x * taps;
    const uint16_t* s = src + size_t(starts[x]) * kChannels;
    int32_t acc[kChannels];
    for (size_t c = 0; c < kChannels; ++c) acc[c] = 1 << (shift - 1);
    for (size_t t = 0; t < taps; ++t)
      for (size_t c = 0; c < kChannels; ++c) acc[c] += int32_t(w[t]) * s[t * kChannels + c];
    for (size_t c = 0; c < kChannels; ++c) {
      const int32_t v = std::clamp(acc[c] >> shift, 0, 255);
      dst[x * kChannels + c] = lut ? lut[v] : uint8_t(v);
    }
  }
}

template <size_t kChannels>
void horizontalRow(const Filter& fx, const uint16_t* src, uint8_t* dst, size_t ow, const uint8_t* lut) {
  switch (fx.taps) {
    case 1: return horizontalTaps<kChannels, 1>(fx, src, dst, ow, lut);
    case 2: return horizontalTaps<kChannels, 2>(fx, src, dst, ow, lut);
    case 3: return horizontalTaps<kChannels, 3>(fx, src, dst, ow, lut);
    case 4: return horizontalTaps<kChannels, 4>(fx, src, dst, ow, lut);
    case 5: return horizontalTaps<kChannels, 5>(fx, src, dst, ow, lut);
    case 6: return horizontalTaps<kChannels, 6>(fx, src, dst, ow, lut);
    default: return horizontalTaps<kChannels, 0>(fx, src, dst, ow, lut);
  }
}

void verticalRow(const PlaneIn& in, const Filter& fy, size_t y, uint16_t* out, size_t n) {
  const int16_t* w = &fy.weights[y * fy.taps];
  const uint8_t* first = in.base + size_t(fy.start[y]) * in.bytesPerRow;
  switch (simdLevel()) {
    case SimdLevel::avx2: return verticalAvx2(first, in.bytesPerRow, w, fy.taps, out, n);
    case SimdLevel::sse41: return verticalSse41(first, in.bytesPerRow, w, fy.taps, out, n);
    case SimdLevel::base: return verticalBase(first, in.bytesPerRow, w, fy.taps, out, n);
  }
}

// One plane to be resampled into ow × oh pixels, its values mapped through
// lut (nullptr: kept as they are). fx and fy are null for a same-size copy.
struct PlaneJob {
  PlaneIn in{};
  PlaneOut out{};
  size_t ow = 0, oh = 0;
  const uint8_t* lut = nullptr;
  const Filter* fx = nullptr;
  const Filter* fy = nullptr;
};

// A worker's own buffers, grown to the largest picture seen and then reused.
struct RowScratch {
  std::vector<uint16_t> mid;              // one vertically resampled row
  std::vector<uint16_t> split[2];         // its channels apart, for the gathers
  std::vector<uint8_t> stageCb, stageCr;  // planar chroma before interleaving
  std::vector<int32_t> bias;              // chroma's share of each luma pixel
};

// The horizontal pass for AVX2 machines, eight outputs at a time: each tap
// pair of eight outputs is one 32-bit fetch per output (two neighbouring
// 16-bit samples) and one 16-bit multiply-add, which sums exactly what the
// scalar loop sums. The scalar loop was most of the transfer's time and the
// compiler does not vectorise it (it emits no gathers under generic tuning).
// Groups whose taps lie close together (every scale down to 2:3) fetch by
// permuting two loads, which is cheaper than a gather on the machines we
// run on; the others gather. rows holds `channels` single-channel rows, each
// readable kRowPad samples past the source's end; their outputs are
// interleaved into dst. Returns how many outputs it wrote; the caller does
// the rest.
[[gnu::target("avx2")]] size_t horizontalAvx2(const Filter& fx, const uint16_t* const* rows, size_t channels,
                                              uint8_t* dst, size_t ow) {
  constexpr int shift = kWeightBits + kMidBits;
  const __m256i round = _mm256_set1_epi32(1 << (shift - 1));
  const size_t whole = ow & ~size_t{7};
  for (size_t x = 0; x < whole; x += 8) {
    const __m256i start = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fx.start.data() + x));
    __m128i packed[2];
    for (size_t c = 0; c < channels; ++c) {
      const int* row = reinterpret_cast<const int*>(rows[c]);
      __m256i acc = round;
      const size_t g = x / 8;
      if (fx.windowFits[g]) {
        // Sample pairs starting at even and at odd offsets from the group's
        // first start, picked per output by permute and blend.
        const uint16_t* base = rows[c] + fx.start[x];
        const __m256i even = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base));
        const __m256i odd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + 1));
        for (size_t p = 0; p < fx.pairCount; ++p) {
          const __m256i k =
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&fx.windowAt[(g * fx.pairCount + p) * 8]));
          const __m256i half = _mm256_srli_epi32(k, 1);
          const __m256i fromEven = _mm256_permutevar8x32_epi32(even, half);
          const __m256i fromOdd = _mm256_permutevar8x32_epi32(odd, half);
          const __m256 oddLanes = _mm256_castsi256_ps(_mm256_slli_epi32(k, 31));
          const __m256i samples = _mm256_castps_si256(
              _mm256_blendv_ps(_mm256_castsi256_ps(fromEven), _mm256_castsi256_ps(fromOdd), oddLanes));
          const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fx.pairs.data() + p * ow + x));
          acc = _mm256_add_epi32(acc, _mm256_madd_epi16(samples, w));
        }
      } else {
        for (size_t p = 0; p < fx.pairCount; ++p) {
          const __m256i at = _mm256_add_epi32(start, _mm256_set1_epi32(int(2 * p)));
          const __m256i samples = _mm256_i32gather_epi32(row, at, 2);
          const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fx.pairs.data() + p * ow + x));
          acc = _mm256_add_epi32(acc, _mm256_madd_epi16(samples, w));
        }
      }
      acc = _mm256_srai_epi32(acc, shift);
      // Signed then unsigned saturation: the scalar loop's clamp to 0–255.
      const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
      packed[c] = _mm_packus_epi16(words, words);
    }
    if (channels == 1) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x), packed[0]);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * x), _mm_unpacklo_epi8(packed[0], packed[1]));
    }
  }
  return whole;
}

// The scalar horizontal pass over single-channel rows, for outputs
// [from, ow); the exact sums of horizontalTaps.
void horizontalSplitTail(const Filter& fx, const uint16_t* const* rows, size_t channels, uint8_t* dst,
                         size_t from, size_t ow) {
  constexpr int shift = kWeightBits + kMidBits;
  for (size_t x = from; x < ow; ++x) {
    const int16_t* w = &fx.weights[x * fx.taps];
    for (size_t c = 0; c < channels; ++c) {
      const uint16_t* s = rows[c] + fx.start[x];
      int32_t acc = 1 << (shift - 1);
      for (size_t t = 0; t < fx.taps; ++t) acc += int32_t(w[t]) * s[t];
      dst[x * channels + c] = uint8_t(std::clamp(acc >> shift, 0, 255));
    }
  }
}

// Output row y of one plane. Vertical first: it runs over a whole contiguous
// source row (both channels of an interleaved plane at once), which
// vectorises; the horizontal pass then only sees the output's row.
void resampleRow(const PlaneJob& job, size_t y, uint8_t* dst, RowScratch& rs) {
  const size_t ch = job.in.channels;
  if (!job.fx) {
    const uint8_t* s = job.in.base + y * job.in.bytesPerRow;
    if (job.lut) {
      for (size_t x = 0; x < job.ow * ch; ++x) dst[x] = job.lut[s[x]];
    } else {
      std::memcpy(dst, s, job.ow * ch);
    }
    return;
  }
  const size_t rowLen = job.in.width * ch;
  if (rs.mid.size() < rowLen + kRowPad) rs.mid.resize(rowLen + kRowPad);
  verticalRow(job.in, *job.fy, y, rs.mid.data(), rowLen);
  if (simdLevel() != SimdLevel::avx2) {
    if (ch == 1)
      horizontalRow<1>(*job.fx, rs.mid.data(), dst, job.ow, job.lut);
    else
      horizontalRow<2>(*job.fx, rs.mid.data(), dst, job.ow, job.lut);
    return;
  }
  const uint16_t* rows[2] = {rs.mid.data(), nullptr};
  if (ch == 2) {
    const size_t w = job.in.width;
    for (auto& part : rs.split)
      if (part.size() < w + kRowPad) part.resize(w + kRowPad);
    uint16_t* __restrict cb = rs.split[0].data();
    uint16_t* __restrict cr = rs.split[1].data();
    const uint16_t* __restrict m = rs.mid.data();
    for (size_t x = 0; x < w; ++x) {
      cb[x] = m[2 * x];
      cr[x] = m[2 * x + 1];
    }
    rows[0] = cb;
    rows[1] = cr;
  }
  const size_t done = horizontalAvx2(*job.fx, rows, ch, dst, job.ow);
  horizontalSplitTail(*job.fx, rows, ch, dst, done, job.ow);
  if (job.lut)
    for (size_t x = 0; x < job.ow * ch; ++x) dst[x] = job.lut[dst[x]];
}

// Everything one transfer does inside the picture's rectangle, cut into bands
// of chroma rows; a band owns the luma rows its chroma rows cover, so bands
// never share a row and need no ordering between them.
struct FrameJob {
  PlaneJob luma, cb, cr;  // cr.in.base null: Cb and Cr interleaved in cb
  size_t shift = 0;       // 1 when chroma has half the rows and columns
  size_t chromaRows = 0;
  // A BT.601 source (JFIF, or video range tagged so): its matrix to BT.709.
  const Rematrix601To709* rematrix = nullptr;
};

void runFrameBand(const FrameJob& job, size_t cBegin, size_t cEnd, RowScratch& rs) {
  if (cBegin >= cEnd) return;
  const size_t yBegin = cBegin << job.shift, yEnd = std::min(cEnd << job.shift, job.luma.oh);
  for (size_t y = yBegin; y < yEnd; ++y)
    resampleRow(job.luma, y, job.luma.out.base + y * job.luma.out.bytesPerRow, rs);
  const size_t cw = job.cb.ow;
  for (size_t y = cBegin; y < cEnd; ++y) {
    uint8_t* d = job.cb.out.base + y * job.cb.out.bytesPerRow;
    if (!job.cr.in.base) {
      resampleRow(job.cb, y, d, rs);
      continue;
    }
    // Separate Cb and Cr planes go through the scaler one by one and are
    // interleaved from a row of staging.
    if (rs.stageCb.size() < cw) {
      rs.stageCb.resize(cw);
      rs.stageCr.resize(cw);
    }
    resampleRow(job.cb, y, rs.stageCb.data(), rs);
    resampleRow(job.cr, y, rs.stageCr.data(), rs);
    const uint8_t* b = rs.stageCb.data();
    const uint8_t* r = rs.stageCr.data();
    for (size_t x = 0; x < cw; ++x) {
      d[2 * x] = b[x];
      d[2 * x + 1] = r[x];
    }
  }
  if (job.rematrix)
    rematrixRows(*job.rematrix, job.luma.out.base, job.luma.out.bytesPerRow, job.cb.out.base,
                 job.cb.out.bytesPerRow, job.luma.ow, job.shift, yBegin, yEnd, cBegin, cEnd, rs.bias);
}

// A YCbCr source whose matrix attachment names BT.601; anything else
// (BT.709, no tag, a matrix we do not convert) is taken as BT.709.
bool taggedBT601(const PixelBuffer& src) {
  auto matrix = src.attachment(kAttachmentYCbCrMatrix);
  return matrix && matrix->asString() && *matrix->asString() == kColorITU_R_601_4;
}

}  // namespace

// Threads: transfer() runs on its caller's thread and hands bands to the
// workers; mutex_ guards job_, bands_, generation_, pending_ and stopping_.
// Each worker touches only its own RowScratch and the rows of its band; the
// caller's thread uses rows_[0].
struct PixelTransfer::Scratch {
  explicit Scratch(unsigned threads) : bands_(threads), rows_(threads) {
    workers_.reserve(threads - 1);
    for (size_t i = 1; i < threads; ++i) workers_.emplace_back([this, i] { workerLoop(i); });
  }
  ~Scratch() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }

  std::map<std::pair<size_t, size_t>, Filter> filters;
  PixelBufferRef yuv444;  // a BGRA source converted to 4:4:4
  std::unique_ptr<Converter420> converter;

  const Filter& filter(size_t srcLen, size_t dstLen) {
    auto key = std::make_pair(srcLen, dstLen);
    auto it = filters.find(key);
    if (it == filters.end()) it = filters.emplace(key, makeFilter(srcLen, dstLen)).first;
    return it->second;
  }

  // Bounds the filter cache. Only between frames: a frame's jobs point into
  // it.
  void trimFilters() {
    if (filters.size() > 32) filters.clear();
  }

  Converter420* conv() {
    if (!converter) converter = Converter420::create();
    return converter.get();
  }

  // Fills in a plane's filters: none for a same-size copy.
  void prepare(PlaneJob& job) {
    if (job.in.width == job.ow && job.in.height == job.oh) return;
    job.fx = &filter(job.in.width, job.ow);
    job.fy = &filter(job.in.height, job.oh);
  }

  void run(const FrameJob& job) {
    // Small pictures are not worth waking anyone for.
    if (workers_.empty() || job.chromaRows < 64) {
      runFrameBand(job, 0, job.chromaRows, rows_[0]);
      return;
    }
    const size_t n = bands_.size();
    {
      std::lock_guard lock(mutex_);
      job_ = job;
      for (size_t i = 0; i < n; ++i) bands_[i] = {job.chromaRows * i / n, job.chromaRows * (i + 1) / n};
      pending_ = workers_.size();
      ++generation_;
    }
    wake_.notify_all();
    runFrameBand(job, bands_[0].first, bands_[0].second, rows_[0]);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
  }

 private:
  void workerLoop(size_t index) {
    pthread_setname_np(pthread_self(), "media-transfer");
    uint64_t seen = 0;
    for (;;) {
      FrameJob job;
      std::pair<size_t, size_t> band;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        job = job_;
        band = bands_[index];
      }
      runFrameBand(job, band.first, band.second, rows_[index]);
      {
        std::lock_guard lock(mutex_);
        if (--pending_ == 0) done_.notify_one();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  bool stopping_ = false;
  uint64_t generation_ = 0;
  size_t pending_ = 0;
  FrameJob job_;
  std::vector<std::pair<size_t, size_t>> bands_;  // chroma rows [first, second)
  std::vector<RowScratch> rows_;                   // one per band
  std::vector<std::thread> workers_;
};

PixelRect letterboxRect(size_t sw, size_t sh, size_t dw, size_t dh, bool even) {
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return {};
  // Sizes round to the nearest (even) integer; the full axis stays exact.
  auto fit = [&](double v, size_t limit) {
    size_t n = even ? 2 * size_t(std::lround(v / 2)) : size_t(std::lround(v));
    if (even && limit >= 2) limit &= ~size_t{1};
    return std::clamp<size_t>(n, even ? std::min<size_t>(2, limit) : 1, limit);
  };
  size_t w = dw, h = dh;
  if (double(dw) * double(sh) <= double(dh) * double(sw)) {
    h = fit(double(sh) * double(dw) / double(sw), dh);
  } else {
    w = fit(double(sw) * double(dh) / double(sh), dw);
  }
  size_t x = (dw - w) / 2, y = (dh - h) / 2;
  if (even) {
    x &= ~size_t{1};
    y &= ~size_t{1};
  }
  return {x, y, w, h};
}


std::unique_ptr<PixelTransfer> PixelTransfer::create() {
  if (knobFailure("media.xfer.create", kErrSessionAllocationFailed)) return nullptr;
  return std::unique_ptr<PixelTransfer>(new PixelTransfer());
}

// A few threads are enough to bring a 1080p frame well under the camera's
// frame budget; more would mostly compete with the decoder.
PixelTransfer::PixelTransfer()
    : scratch_(std::make_unique<Scratch>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u))) {}
PixelTransfer::~PixelTransfer() = default;

Status PixelTransfer::transfer(const PixelBuffer& src, PixelBuffer& dst) {
  if (auto st = knobFailure("media.xfer.transfer", kErrParameter)) return *st;
  const FourCC sf = src.pixelFormat(), df = dst.pixelFormat();
  const bool srcOk = sf == kPixelFormatBGRA || sf == kPixelFormat420v || sf == kPixelFormat420f ||
                     sf == kPixelFormatY420 || sf == kPixelFormatI420;
  if (!srcOk || (df != kPixelFormat420v && df != kPixelFormat444v)) return kErrPixelTransferNotSupported;
  if (&src == &dst) return kErrParameter;
  if (!src.baseAddress() || !dst.baseAddressOfPlane(0) || !dst.baseAddressOfPlane(1)) return kErrParameter;
  const size_t sw = src.width(), sh = src.height(), dw = dst.width(), dh = dst.height();
  const bool dst420 = df == kPixelFormat420v;
  dst.setBT709Attachments();

  // Same size from BGRA: the converter's exact fixed-point path.
  if (sf == kPixelFormatBGRA && sw == dw && sh == dh) {
    Converter420* conv = scratch_->conv();
    return conv ? conv->convert(src, dst) : kErrSessionAllocationFailed;
  }

  PixelRect r = mode_ == ScalingMode::letterbox ? letterboxRect(sw, sh, dw, dh, dst420)
                                                : PixelRect{0, 0, dw, dh};
  if (r.width == 0 || r.height == 0) return kErrParameter;

  uint8_t* dy = dst.baseAddressOfPlane(0);
  uint8_t* dc = dst.baseAddressOfPlane(1);
  const size_t dyBpr = dst.bytesPerRowOfPlane(0), dcBpr = dst.bytesPerRowOfPlane(1);
  const size_t cw = dst.widthOfPlane(1), ch = dst.heightOfPlane(1);

  // Bars: everything outside the picture's rectangle is black.
  if (r.width != dw || r.height != dh) {
    const size_t shift = dst420 ? 1 : 0;
    const size_t cx = r.x >> shift, cy = r.y >> shift, crw = r.width >> shift, crh = r.height >> shift;
    fillPlane(dy, dyBpr, r.y, dw, 16);
    fillPlane(dy + (r.y + r.height) * dyBpr, dyBpr, dh - r.y - r.height, dw, 16);
    fillRect(dy, dyBpr, 1, 0, r.y, r.x, r.height, 16);
    fillRect(dy, dyBpr, 1, r.x + r.width, r.y, dw - r.x - r.width, r.height, 16);
    fillPlane(dc, dcBpr, cy, 2 * cw, 128);
    fillPlane(dc + (cy + crh) * dcBpr, dcBpr, ch - cy - crh, 2 * cw, 128);
    fillRect(dc, dcBpr, 1, 0, cy, 2 * cx, crh, 128);
    fillRect(dc, dcBpr, 1, 2 * (cx + crw), cy, 2 * (cw - cx - crw), crh, 128);
  }

  const auto& tables = rangeTables();
  // 'y420' keeps its full-range values through the scaler; the re-matrixing
  // pass maps them to video range afterwards.
  const bool fullRange = sf == kPixelFormat420f;
  const uint8_t* lutY = fullRange ? tables.fullToVideoLuma : nullptr;  // nullptr: values as they are
  const uint8_t* lutC = fullRange ? tables.fullToVideoChroma : nullptr;

  // The source as Y, Cb, Cr planes (Cb/Cr possibly interleaved).
  FrameJob job;
  PlaneIn &inY = job.luma.in, &inCb = job.cb.in, &inCr = job.cr.in;
  if (sf == kPixelFormatBGRA) {
    auto& tmp = scratch_->yuv444;
    if (!tmp || tmp->width() != sw || tmp->height() != sh) {
      tmp.reset();
      auto made = PixelBuffer::create(kPixelFormat444v, sw, sh);
      if (!made) return made.status;
      tmp = made.buffer;
    }
    Converter420* conv = scratch_->conv();
    if (!conv) return kErrSessionAllocationFailed;
    if (Status st = conv->convert(src, *tmp); st != kStatusOK) return st;
    inY = {tmp->baseAddressOfPlane(0), tmp->bytesPerRowOfPlane(0), sw, sh, 1};
    inCb = {tmp->baseAddressOfPlane(1), tmp->bytesPerRowOfPlane(1), sw, sh, 2};
  } else if (sf == kPixelFormatY420 || sf == kPixelFormatI420) {
    inY = {src.baseAddressOfPlane(0), src.bytesPerRowOfPlane(0), sw, sh, 1};
    inCb = {src.baseAddressOfPlane(1), src.bytesPerRowOfPlane(1), src.widthOfPlane(1), src.heightOfPlane(1), 1};
    inCr = {src.baseAddressOfPlane(2), src.bytesPerRowOfPlane(2), src.widthOfPlane(2), src.heightOfPlane(2), 1};
    if (!inCr.base) return kErrParameter;
  } else {
    inY = {src.baseAddressOfPlane(0), src.bytesPerRowOfPlane(0), sw, sh, 1};
    inCb = {src.baseAddressOfPlane(1), src.bytesPerRowOfPlane(1), src.widthOfPlane(1), src.heightOfPlane(1), 2};
  }
  if (!inY.base || !inCb.base) return kErrParameter;

  job.shift = dst420 ? 1 : 0;
  const size_t ox = r.x >> job.shift, oy = r.y >> job.shift;
  const size_t ow = dst420 ? (r.width + 1) / 2 : r.width, oh = dst420 ? (r.height + 1) / 2 : r.height;
  job.luma.out = PlaneOut{dy + r.y * dyBpr + r.x, dyBpr};
  job.luma.ow = r.width;
  job.luma.oh = r.height;
  job.luma.lut = lutY;
  job.cb.out = PlaneOut{dc + oy * dcBpr + 2 * ox, dcBpr};
  job.cb.ow = job.cr.ow = ow;
  job.cb.oh = job.cr.oh = oh;
  job.cb.lut = job.cr.lut = lutC;
  job.chromaRows = oh;
  if (sf == kPixelFormatY420) {
    job.rematrix = &jfifTo709();
  } else if (sf != kPixelFormatBGRA && taggedBT601(src)) {
    // The full-range lookup has already brought '420f' to video range.
    job.rematrix = &video601To709();
  }
  scratch_->trimFilters();
  scratch_->prepare(job.luma);
  scratch_->prepare(job.cb);
  if (inCr.base) scratch_->prepare(job.cr);
  scratch_->run(job);
  return kStatusOK;
}

}  // namespace plat::media
