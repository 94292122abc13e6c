/*
 * Rectangle overlap, and conversion of rectangles to and from dictionary values.
 */
#include "platform/core/geometry.h"

namespace plat {

std::optional<Rect> intersection(const Rect& a, const Rect& b) {
  if (a.isEmpty() || b.isEmpty()) return std::nullopt;
  double x0 = std::max(a.minX(), b.minX());
  double y0 = std::max(a.minY(), b.minY());
  double x1 = std::min(a.maxX(), b.maxX());
  double y1 = std::min(a.maxY(), b.maxY());
  // Strict comparison: x ranges 0 to 10 and 10 to 20 give x1 = x0 = 10, hence no overlap.
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return Rect{{x0, y0}, {x1 - x0, y1 - y0}};
}

Value rectToDict(const Rect& r) {
  return Dict{{"X", r.origin.x}, {"Y", r.origin.y}, {"Width", r.size.width}, {"Height", r.size.height}};
}

// Integers are accepted as well as doubles. A value that is not a dict fails like a missing key,
// because find returns nullptr for both.
std::optional<Rect> rectFromDict(const Value& v) {
  auto number = [&](std::string_view key) -> std::optional<double> {
    const Value* m = v.find(key);
    return m ? m->asNumber() : std::nullopt;
  };
  auto x = number("X"), y = number("Y"), w = number("Width"), h = number("Height");
  if (!x || !y || !w || !h) return std::nullopt;
  return Rect{{*x, *y}, {*w, *h}};
}

}  // namespace plat
