#pragma once

// Reading colours back from a Frame: what a plain sRGB colour becomes in
// BT.709 video range, and what a frame holds at a pixel, so tests can check
// the plain areas of a desktop with a small tolerance for rounding and
// blending.

#include <cmath>
#include <cstdint>
#include <ostream>

#include "selftest/frame.h"

namespace pelio::test {

struct Ycc {
  int y = 0, cb = 0, cr = 0;
};

inline std::ostream& operator<<(std::ostream& os, const Ycc& c) {
  return os << "(Y " << c.y << ", Cb " << c.cb << ", Cr " << c.cr << ")";
}

// A colour with components 0..1 (opaque), as 8-bit sRGB and then BT.709
// video range.
inline Ycc yccOf(double r, double g, double b) {
  const double R = std::round(r * 255), G = std::round(g * 255), B = std::round(b * 255);
  const double y = 0.2126 * R + 0.7152 * G + 0.0722 * B;
  return {int(std::lround(y * 219 / 255 + 16)), int(std::lround((B - y) / 1.8556 * 224 / 255 + 128)),
          int(std::lround((R - y) / 1.5748 * 224 / 255 + 128))};
}

// Colour c with alpha a over the opaque colour under it (components 0..1).
inline Ycc yccOver(double r, double g, double b, double a, double ur, double ug, double ub) {
  return yccOf(a * r + (1 - a) * ur, a * g + (1 - a) * ug, a * b + (1 - a) * ub);
}

// Luma of pixel (x, y) and the chroma pair of its 2 × 2 block.
inline Ycc yccAt(const Frame& f, int64_t x, int64_t y) {
  const uint8_t* pair = f.chromaRow(y / 2) + (x & ~int64_t(1));
  return {f.lumaRow(y)[x], pair[0], pair[1]};
}

inline bool near(const Ycc& a, const Ycc& b, int tolerance) {
  return std::abs(a.y - b.y) <= tolerance && std::abs(a.cb - b.cb) <= tolerance &&
         std::abs(a.cr - b.cr) <= tolerance;
}

}  // namespace pelio::test
