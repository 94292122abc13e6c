#include "platform/media/pixel_transfer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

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
};

Filter makeFilter(size_t srcLen, size_t dstLen) {
  Filter f;
  const double scale = double(srcLen) / double(dstLen);
  const double radius = std::max(1.0, scale);
  f.taps = size_t(std::ceil(2 * radius)) + 1;
  f.start.resize(dstLen);
  f.weights.assign(dstLen * f.taps, 0);
  std::vector<double> w(f.taps);
  for (size_t i = 0; i < dstLen; ++i) {
    const double c = (double(i) + 0.5) * scale - 0.5;
    const long first = long(std::floor(c - radius)) + 1;
    double sum = 0;
    for (size_t t = 0; t < f.taps; ++t) {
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
    for (size_t t = 0; t < f.taps; ++t) {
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

}  // namespace

struct PixelTransfer::Scratch {
  std::map<std::pair<size_t, size_t>, Filter> filters;
  std::vector<uint16_t> mid;  // vertically resampled rows
  PixelBufferRef yuv444;      // a BGRA source converted to 4:4:4
  std::unique_ptr<Converter420> converter;

  const Filter& filter(size_t srcLen, size_t dstLen) {
    auto key = std::make_pair(srcLen, dstLen);
    auto it = filters.find(key);
    if (it == filters.end()) {
      if (filters.size() > 32) filters.clear();
      it = filters.emplace(key, makeFilter(srcLen, dstLen)).first;
    }
    return it->second;
  }

  Converter420* conv() {
    if (!converter) converter = Converter420::create();
    return converter.get();
  }

  // Resamples one plane into ow × oh pixels, mapping values through lut.
  // Vertical first: it runs over whole contiguous rows (both channels of an
  // interleaved plane at once), which vectorises; the horizontal pass then
  // only sees the output's rows.
  void resample(const PlaneIn& in, const PlaneOut& out, size_t ow, size_t oh, const uint8_t* lut) {
    const size_t ch = in.channels;
    if (in.width == ow && in.height == oh) {
      for (size_t y = 0; y < oh; ++y) {
        const uint8_t* s = in.base + y * in.bytesPerRow;
        uint8_t* d = out.base + y * out.bytesPerRow;
        if (lut) {
          for (size_t x = 0; x < ow * ch; ++x) d[x] = lut[s[x]];
        } else {
          std::memcpy(d, s, ow * ch);
        }
      }
      return;
    }
    const Filter& fx = filter(in.width, ow);
    const Filter& fy = filter(in.height, oh);
    const size_t rowLen = in.width * ch;
    if (mid.size() < rowLen * oh) mid.resize(rowLen * oh);
    for (size_t y = 0; y < oh; ++y) verticalRow(in, fy, y, &mid[y * rowLen], rowLen);
    for (size_t y = 0; y < oh; ++y) {
      const uint16_t* src = &mid[y * rowLen];
      uint8_t* dst = out.base + y * out.bytesPerRow;
      if (ch == 1)
        horizontalRow<1>(fx, src, dst, ow, lut);
      else
        horizontalRow<2>(fx, src, dst, ow, lut);
    }
  }

  // The tap count is fixed per filter; making it a constant lets the
  // compiler unroll the inner loop for the common small filters.
  template <size_t kChannels>
  static void horizontalRow(const Filter& fx, const uint16_t* src, uint8_t* dst, size_t ow, const uint8_t* lut) {
    switch (fx.taps) {
      case 2: return horizontalTaps<kChannels, 2>(fx, src, dst, ow, lut);
      case 3: return horizontalTaps<kChannels, 3>(fx, src, dst, ow, lut);
      case 4: return horizontalTaps<kChannels, 4>(fx, src, dst, ow, lut);
      case 5: return horizontalTaps<kChannels, 5>(fx, src, dst, ow, lut);
      case 6: return horizontalTaps<kChannels, 6>(fx, src, dst, ow, lut);
      default: return horizontalTaps<kChannels, 0>(fx, src, dst, ow, lut);
    }
  }

  template <size_t kChannels, size_t kTaps>
  static void horizontalTaps(const Filter& fx, const uint16_t* __restrict src, uint8_t* __restrict dst, size_t ow,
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

  std::vector<uint8_t> stage;  // one chroma component before interleaving
  std::vector<int32_t> bias;   // chroma's share of each luma pixel (re-matrixing)

  void planarChroma(const PlaneIn& cb, const PlaneIn& cr, const PlaneOut& out, size_t ow, size_t oh,
                    const uint8_t* lut) {
    if (stage.size() < 2 * ow * oh) stage.resize(2 * ow * oh);
    resample(cb, PlaneOut{stage.data(), ow}, ow, oh, lut);
    resample(cr, PlaneOut{stage.data() + ow * oh, ow}, ow, oh, lut);
    for (size_t y = 0; y < oh; ++y) {
      const uint8_t* b = stage.data() + y * ow;
      const uint8_t* r = stage.data() + ow * oh + y * ow;
      uint8_t* d = out.base + y * out.bytesPerRow;
      for (size_t x = 0; x < ow; ++x) {
        d[2 * x] = b[x];
        d[2 * x + 1] = r[x];
      }
    }
  }

  static void verticalRow(const PlaneIn& in, const Filter& fy, size_t y, uint16_t* out, size_t n) {
    const int16_t* w = &fy.weights[y * fy.taps];
    const uint8_t* first = in.base + size_t(fy.start[y]) * in.bytesPerRow;
    switch (simdLevel()) {
      case SimdLevel::avx2: return verticalAvx2(first, in.bytesPerRow, w, fy.taps, out, n);
      case SimdLevel::sse41: return verticalSse41(first, in.bytesPerRow, w, fy.taps, out, n);
      case SimdLevel::base: return verticalBase(first, in.bytesPerRow, w, fy.taps, out, n);
    }
  }
};

namespace {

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

// JFIF's full-range BT.601 YCbCr to BT.709 video range, in place over the
// picture's rectangle. R'G'B' stays the same; only the matrix and the range
// change, so luma takes a little of the chroma and chroma mixes its two
// components. Coefficients in 2^-16 units.
struct JfifTo709 {
  int32_t yY, yCb, yCr, cbCb, cbCr, crCb, crCr;
  JfifTo709() {
    const double a = -0.7152 * 0.344136 + 0.0722 * 1.772;  // Cb's share of BT.709 Y'
    const double b = 0.2126 * 1.402 - 0.7152 * 0.714136;   // Cr's share
    auto fix = [](double v) { return int32_t(std::lround(v * 65536)); };
    yY = fix(219.0 / 255.0);
    yCb = fix(219.0 / 255.0 * a);
    yCr = fix(219.0 / 255.0 * b);
    cbCb = fix(224.0 / 255.0 * (1.772 - a) / 1.8556);
    cbCr = fix(224.0 / 255.0 * -b / 1.8556);
    crCb = fix(224.0 / 255.0 * -a / 1.5748);
    crCr = fix(224.0 / 255.0 * (1.402 - b) / 1.5748);
  }
};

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

void rematrixJfif(uint8_t* y, size_t yBpr, uint8_t* c, size_t cBpr, size_t w, size_t h, size_t shift,
                  std::vector<int32_t>& bias) {
  static const JfifTo709 k;
  constexpr int32_t half = 1 << 15;
  if (bias.size() < w + 1) bias.resize(w + 1);
  for (size_t r = 0; r < h; ++r) {
    const uint8_t* cr = c + (r >> shift) * cBpr;
    const size_t cw = shift ? (w + 1) / 2 : w;
    for (size_t i = 0; i < cw; ++i) {
      const int32_t b = k.yCb * (cr[2 * i] - 128) + k.yCr * (cr[2 * i + 1] - 128) + (16 << 16) + half;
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
  const size_t cw = shift ? (w + 1) / 2 : w, ch = shift ? (h + 1) / 2 : h;
  for (size_t r = 0; r < ch; ++r) {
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

}  // namespace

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

PixelTransfer::PixelTransfer() : scratch_(std::make_unique<Scratch>()) {}
PixelTransfer::~PixelTransfer() = default;

Status PixelTransfer::transfer(const PixelBuffer& src, PixelBuffer& dst) {
  if (auto st = knobFailure("media.xfer.transfer", kErrParameter)) return *st;
  const FourCC sf = src.pixelFormat(), df = dst.pixelFormat();
  const bool srcOk = sf == kPixelFormatBGRA || sf == kPixelFormat420v || sf == kPixelFormat420f ||
                     sf == kPixelFormatY420;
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
  PlaneIn inY{}, inCb{}, inCr{};
  bool interleaved = true;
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
  } else if (sf == kPixelFormatY420) {
    interleaved = false;
    inY = {src.baseAddressOfPlane(0), src.bytesPerRowOfPlane(0), sw, sh, 1};
    inCb = {src.baseAddressOfPlane(1), src.bytesPerRowOfPlane(1), src.widthOfPlane(1), src.heightOfPlane(1), 1};
    inCr = {src.baseAddressOfPlane(2), src.bytesPerRowOfPlane(2), src.widthOfPlane(2), src.heightOfPlane(2), 1};
    if (!inCr.base) return kErrParameter;
  } else {
    inY = {src.baseAddressOfPlane(0), src.bytesPerRowOfPlane(0), sw, sh, 1};
    inCb = {src.baseAddressOfPlane(1), src.bytesPerRowOfPlane(1), src.widthOfPlane(1), src.heightOfPlane(1), 2};
  }
  if (!inY.base || !inCb.base) return kErrParameter;

  scratch_->resample(inY, PlaneOut{dy + r.y * dyBpr + r.x, dyBpr}, r.width, r.height, lutY);
  const size_t shift = dst420 ? 1 : 0;
  const size_t ox = r.x >> shift, oy = r.y >> shift;
  const size_t ow = dst420 ? (r.width + 1) / 2 : r.width, oh = dst420 ? (r.height + 1) / 2 : r.height;
  uint8_t* cbase = dc + oy * dcBpr + 2 * ox;
  if (interleaved) {
    scratch_->resample(inCb, PlaneOut{cbase, dcBpr}, ow, oh, lutC);
  } else {
    // Separate Cb and Cr planes go through the scaler one by one and are
    // interleaved from a staging area of the size of the output.
    scratch_->planarChroma(inCb, inCr, PlaneOut{cbase, dcBpr}, ow, oh, lutC);
  }
  if (sf == kPixelFormatY420)
    rematrixJfif(dy + r.y * dyBpr + r.x, dyBpr, cbase, dcBpr, r.width, r.height, shift, scratch_->bias);
  return kStatusOK;
}

}  // namespace plat::media
