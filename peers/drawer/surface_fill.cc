/*
 * Clips the rectangle to the surface, then writes the colour pixel by pixel; an empty intersection
 * writes nothing.
 */
#include "peers/drawer/surface_fill.h"

#include <algorithm>
#include <cstring>

namespace pelio::peers {

void fillRect(const plat::desk::Surface& s, plat::desk::RectPx r, uint32_t bgra) {
  int32_t x0 = std::max(0, r.x), y0 = std::max(0, r.y);
  // Added in 64 bits so that x + w cannot overflow: x = -5, w = 20 fills columns 0 to 14.
  int64_t x1 = std::min<int64_t>(s.width, int64_t{r.x} + r.w);
  int64_t y1 = std::min<int64_t>(s.height, int64_t{r.y} + r.h);
  if (s.pixels == nullptr || x1 <= x0 || y1 <= y0) return;
  uint8_t px[4] = {static_cast<uint8_t>(bgra), static_cast<uint8_t>(bgra >> 8),
                   static_cast<uint8_t>(bgra >> 16), static_cast<uint8_t>(bgra >> 24)};
  for (int64_t y = y0; y < y1; ++y) {
    uint8_t* row = s.pixels + static_cast<size_t>(y) * s.bytesPerRow;
    for (int64_t x = x0; x < x1; ++x) std::memcpy(row + x * 4, px, 4);
  }
}

}  // namespace pelio::peers
