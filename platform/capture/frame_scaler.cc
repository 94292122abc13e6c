#include "platform/capture/frame_scaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace plat::cap {

OutputGeometry OutputGeometry::make(int32_t srcW, int32_t srcH, int32_t outW, int32_t outH,
                                    bool scalesToFit) {
  OutputGeometry g{srcW, srcH, outW, outH, {0, 0, outW, outH}};
  if (scalesToFit && srcW > 0 && srcH > 0) {
    double s = std::min(double(outW) / srcW, double(outH) / srcH);
    int32_t w = std::clamp(int32_t(std::lround(srcW * s)), 1, outW);
    int32_t h = std::clamp(int32_t(std::lround(srcH * s)), 1, outH);
    g.content = {(outW - w) / 2, (outH - h) / 2, w, h};
  }
  return g;
}

RectPx OutputGeometry::toOutput(RectPx r) const {
  if (identity()) return clipRect(r, outW, outH);
  if (r.isEmpty() || srcW <= 0 || srcH <= 0) return {};
  const double sx = double(content.w) / srcW, sy = double(content.h) / srcH;
  int32_t x0 = content.x + int32_t(std::floor(r.x * sx)) - 1;
  int32_t y0 = content.y + int32_t(std::floor(r.y * sy)) - 1;
  int32_t x1 = content.x + int32_t(std::ceil((r.x + r.w) * sx)) + 1;
  int32_t y1 = content.y + int32_t(std::ceil((r.y + r.h) * sy)) + 1;
  RectPx out{x0, y0, x1 - x0, y1 - y0};
  // Clipped to the content: the border never changes after the first paint.
  RectPx inContent = clipRect({out.x - content.x, out.y - content.y, out.w, out.h}, content.w, content.h);
  if (inContent.isEmpty()) return {};
  return {inContent.x + content.x, inContent.y + content.y, inContent.w, inContent.h};
}

void scaleInto(const OutputGeometry& g, const uint8_t* src, size_t srcBpr, uint8_t* dst, size_t dstBpr,
               RectPx r) {
  r = clipRect(r, g.outW, g.outH);
  if (r.isEmpty()) return;
  const RectPx& c = g.content;
  // Source sample positions in 8-bit fixed point, per output column.
  struct Tap {
    int32_t i0, i1;
    uint32_t w1;  // weight of i1, 0..256
  };
  auto tap = [](int32_t o, int32_t contentOrigin, int32_t contentSize, int32_t srcSize) {
    double pos = (o - contentOrigin + 0.5) * double(srcSize) / contentSize - 0.5;
    pos = std::clamp(pos, 0.0, double(srcSize - 1));
    int32_t i0 = int32_t(pos);
    int32_t i1 = std::min(i0 + 1, srcSize - 1);
    return Tap{i0, i1, uint32_t(std::lround((pos - i0) * 256))};
  };
  std::vector<Tap> cols(size_t(r.w));
  for (int32_t x = 0; x < r.w; ++x) cols[size_t(x)] = tap(r.x + x, c.x, c.w, g.srcW);
  for (int32_t y = r.y; y < r.y + r.h; ++y) {
    uint32_t* out = reinterpret_cast<uint32_t*>(dst + size_t(y) * dstBpr) + r.x;
    const bool rowInside = y >= c.y && y < c.y + c.h;
    if (!rowInside) {
      std::fill(out, out + r.w, 0xFF000000u);
      continue;
    }
    Tap ty = tap(y, c.y, c.h, g.srcH);
    const uint8_t* row0 = src + size_t(ty.i0) * srcBpr;
    const uint8_t* row1 = src + size_t(ty.i1) * srcBpr;
    const uint32_t wy1 = ty.w1, wy0 = 256 - ty.w1;
    for (int32_t x = 0; x < r.w; ++x) {
      const int32_t ox = r.x + x;
      if (ox < c.x || ox >= c.x + c.w) {
        out[x] = 0xFF000000u;
        continue;
      }
      const Tap& tx = cols[size_t(x)];
      const uint32_t wx1 = tx.w1, wx0 = 256 - tx.w1;
      const uint8_t* p00 = row0 + 4 * size_t(tx.i0);
      const uint8_t* p01 = row0 + 4 * size_t(tx.i1);
      const uint8_t* p10 = row1 + 4 * size_t(tx.i0);
      const uint8_t* p11 = row1 + 4 * size_t(tx.i1);
      uint8_t px[4];
      for (int k = 0; k < 4; ++k) {
        uint32_t top = p00[k] * wx0 + p01[k] * wx1;
        uint32_t bottom = p10[k] * wx0 + p11[k] * wx1;
        px[k] = uint8_t((top * wy0 + bottom * wy1 + 32768) >> 16);
      }
      std::memcpy(&out[x], px, 4);
    }
  }
}

}  // namespace plat::cap
