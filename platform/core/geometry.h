#pragma once

// Global desktop coordinates in points: top-left origin, y grows downwards.

#include <algorithm>
#include <optional>

#include "platform/core/value.h"

namespace plat {

struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;

  double minX() const { return origin.x; }
  double minY() const { return origin.y; }
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }
  bool isEmpty() const { return size.width <= 0 || size.height <= 0; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The overlap of two rectangles; empty rectangles and rectangles that only
// touch along an edge do not intersect, so the result is nullopt.
std::optional<Rect> intersection(const Rect& a, const Rect& b);

// {X, Y, Width, Height} as doubles.
Value rectToDict(const Rect& r);
// nullopt when a key is missing or not a number.
std::optional<Rect> rectFromDict(const Value& v);

}  // namespace plat
