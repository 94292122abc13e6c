/*
 * Keeps damage as a short list of rectangles by merging at insertion. add() grows the new
 * rectangle over those it absorbs, then appends it, and collapses the list when it gets too long.
 * Rectangles are half-open: x + w is the first column outside.
 */
#include "platform/capture/region.h"

#include <algorithm>

namespace plat::cap {

namespace {
int64_t areaOf(RectPx r) { return r.isEmpty() ? 0 : int64_t(r.w) * r.h; }

// Columns 0..10 and 10..15 share an edge but no pixel, so they do not intersect and add() keeps
// them apart.
bool intersects(RectPx a, RectPx b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}
}  // namespace

RectPx boundingBox(RectPx a, RectPx b) {
  if (a.isEmpty()) return b;
  if (b.isEmpty()) return a;
  int32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  int32_t x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
  return {x0, y0, x1 - x0, y1 - y0};
}

RectPx clipRect(RectPx r, int32_t w, int32_t h) {
  int32_t x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  int32_t x1 = std::min(r.x + r.w, w), y1 = std::min(r.y + r.h, h);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

RectPx alignEven(RectPx r, int32_t w, int32_t h) {
  if (r.isEmpty()) return r;
  // x 3, w 4 becomes 2..8, or 2..7 in a picture 7 wide. Only the far edges are clamped, so r must
  // already lie inside the picture.
  int32_t x0 = r.x & ~1, y0 = r.y & ~1;
  int32_t x1 = std::min((r.x + r.w + 1) & ~1, w), y1 = std::min((r.y + r.h + 1) & ~1, h);
  return {x0, y0, x1 - x0, y1 - y0};
}

bool contains(RectPx outer, RectPx inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w &&
         inner.y + inner.h <= outer.y + outer.h;
}

void Region::add(RectPx r) {
  if (r.isEmpty()) return;
  // Absorb what the new rectangle covers or sits close to, repeatedly, since
  // a grown box may reach further rectangles.
  bool merged = true;
  while (merged) {
    merged = false;
    for (size_t i = 0; i < rects_.size(); ++i) {
      const RectPx& e = rects_[i];
      // Nothing is lost after earlier merges: r covers what they erased, and e covers r.
      if (contains(e, r)) return;
      RectPx box = boundingBox(e, r);
      // Two 10x10 squares 5 apart in x merge (150 <= 200); 5 apart in both x and y they stay
      // separate (225 > 200).
      if (contains(r, e) || (intersects(e, r) && areaOf(box) <= areaOf(e) + areaOf(r))) {
        r = box;
        rects_.erase(rects_.begin() + static_cast<ptrdiff_t>(i));
        merged = true;
        break;
      }
    }
  }
  rects_.push_back(r);
  if (rects_.size() > kMaxRects) {
    RectPx box{};
    for (const auto& e : rects_) box = boundingBox(box, e);
    rects_.assign(1, box);
  }
}

void Region::add(std::span<const RectPx> rects) {
  for (const auto& r : rects) add(r);
}

int64_t Region::area() const {
  int64_t sum = 0;
  for (const auto& r : rects_) sum += areaOf(r);
  return sum;
}

}  // namespace plat::cap
