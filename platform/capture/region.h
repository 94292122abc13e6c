#pragma once

// Damage as a short list of pixel rectangles. Overlapping or nearby
// rectangles merge into their bounding box when that costs little extra
// area, and a list that grows past kMaxRects collapses into one box: the
// list stays short, so repainting it stays cheap to plan.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/desktop/window.h"

namespace plat::cap {

using desk::RectPx;

class Region {
 public:
  static constexpr size_t kMaxRects = 16;

  void add(RectPx r);
  void add(std::span<const RectPx> rects);
  void add(const Region& other) { add(std::span<const RectPx>(other.rects_)); }
  void clear() { rects_.clear(); }
  bool empty() const { return rects_.empty(); }
  const std::vector<RectPx>& rects() const { return rects_; }
  // Sum of the rectangles' areas (an overlap counts twice).
  int64_t area() const;

 private:
  std::vector<RectPx> rects_;
};

RectPx boundingBox(RectPx a, RectPx b);
// r clipped to [0, w) × [0, h); empty when outside.
RectPx clipRect(RectPx r, int32_t w, int32_t h);
// r grown to even x, y, width and height, as 4:2:0 chroma needs; an odd
// last row or column of the picture stays included.
RectPx alignEven(RectPx r, int32_t w, int32_t h);
bool contains(RectPx outer, RectPx inner);

}  // namespace plat::cap
