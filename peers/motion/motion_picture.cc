/*
 * Paints one frame of a moving test picture from a counter. Positions start as display points and
 * go through pxRect, which applies the inset and the scale, before fillRect colours the pixels.
 * The codes follow from the counter, and the bar's place from the counter and the surface, so the
 * previous bar can be found again without stored state. cursorShape stands apart and builds its
 * own pixels.
 */
#include "peers/motion/motion_picture.h"

#include <algorithm>
#include <cmath>

#include "peers/drawer/surface_fill.h"

namespace pelio::peers {
namespace {

using plat::desk::RectPx;
using plat::desk::Surface;

constexpr double kBarWidthPt = 32;
constexpr double kBarStepPt = 8;  // per frame: at 120 Hz it crosses 800 pt in under a second

// Converting a double outside the 32-bit range, or a NaN, is undefined, so values are limited
// first. The negated comparison is also true for NaN and sends it to the lower end.
int32_t clampPx(double v) {
  if (!(v > -1e9)) return -1'000'000'000;
  if (v > 1e9) return 1'000'000'000;
  return static_cast<int32_t>(v);
}

}  // namespace

// Counter 1 gives the check 0xA5 ^ 1 = 0xA4 and the word 0xA4000001. Counters 2^24 apart share a
// word.
uint32_t codeWord(uint64_t counter) {
  uint32_t low = static_cast<uint32_t>(counter & 0xFFFFFF);
  uint32_t check = 0xA5 ^ (low & 0xFF) ^ ((low >> 8) & 0xFF) ^ ((low >> 16) & 0xFF);
  return low | (check << 24);
}

RectPx MotionPicture::pxRect(double xPt, double yPt, double wPt, double hPt) const {
  // Edges rounded outwards, so the rectangle holds every pixel it touches.
  double x0 = std::floor(xPt * scale_), y0 = std::floor((yPt - insetTopPt_) * scale_);
  double x1 = std::ceil((xPt + wPt) * scale_), y1 = std::ceil((yPt + hPt - insetTopPt_) * scale_);
  return {clampPx(x0), clampPx(y0), clampPx(x1 - x0), clampPx(y1 - y0)};
}

RectPx MotionPicture::cellRect(const CodeLayout& c, int i) const {
  return pxRect(c.firstColPt + c.stepPt * i - c.insetPt, c.rowPt - c.insetPt, c.cellPt, c.cellPt);
}

RectPx MotionPicture::codeRect(const CodeLayout& c) const {
  return pxRect(c.firstColPt - c.insetPt, c.rowPt - c.insetPt, c.stepPt * (kCodeCells - 1) + c.cellPt, c.cellPt);
}

RectPx MotionPicture::barRect(const Surface& s, uint64_t counter) const {
  RectPx bar = pxRect(0, kBarTopPt, kBarWidthPt, 0);
  // The left edge wraps within the room the bar leaves on the surface. At scale 2 on 1600 pixels
  // the bar is 64 wide, travel is 1537 and step 16, so counter 100 gives 1600 % 1537 = 63.
  // Reducing the counter before multiplying keeps a huge counter from overflowing the product.
  int64_t travel = std::max<int64_t>(1, int64_t{s.width} - bar.w + 1);
  int64_t step = std::max<int64_t>(1, static_cast<int64_t>(kBarStepPt * scale_));
  bar.x = static_cast<int32_t>((counter % static_cast<uint64_t>(travel)) * static_cast<uint64_t>(step) %
                               static_cast<uint64_t>(travel));
  bar.h = std::max(0, static_cast<int32_t>(s.height) - bar.y);
  return bar;
}

void MotionPicture::drawCode(const Surface& s, const CodeLayout& code, uint32_t word) const {
  for (int i = 0; i < kCodeCells; ++i)
    fillRect(s, cellRect(code, i), ((word >> i) & 1) != 0 ? kCodeOnBGRA : kCodeOffBGRA);
}

void MotionPicture::drawIdle(const Surface& s) const {
  fillRect(s, {0, 0, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height)}, kMotionBackgroundBGRA);
  // A zero word XORs to 0 rather than 0xA5, so a reader rejects it.
  drawCode(s, kSmallCode, 0);
  drawCode(s, kBigCode, 0);
}

std::vector<RectPx> MotionPicture::draw(const Surface& s, uint64_t counter, std::optional<uint64_t> previous) const {
  if (s.pixels == nullptr || s.width == 0 || s.height == 0) return {};
  const uint32_t word = codeWord(counter);
  RectPx bar = barRect(s, counter);
  if (!previous) {
    fillRect(s, {0, 0, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height)}, kMotionBackgroundBGRA);
    fillRect(s, bar, kMotionBarBGRA);
    drawCode(s, kSmallCode, word);
    drawCode(s, kBigCode, word);
    return {};
  }
  RectPx old = barRect(s, *previous);
  // The old bar is erased first: the two may overlap, and erasing afterwards would cut into the
  // new one.
  fillRect(s, old, kMotionBackgroundBGRA);
  fillRect(s, bar, kMotionBarBGRA);
  drawCode(s, kSmallCode, word);
  drawCode(s, kBigCode, word);
  std::vector<RectPx> dirty;
  for (RectPx r : {old, bar, codeRect(kSmallCode), codeRect(kBigCode)}) {
    // Clipped to the surface; one that falls wholly outside (a window
    // inset below the codes) is left out.
    int32_t x0 = std::max(0, r.x), y0 = std::max(0, r.y);
    int64_t x1 = std::min<int64_t>(s.width, int64_t{r.x} + r.w);
    int64_t y1 = std::min<int64_t>(s.height, int64_t{r.y} + r.h);
    if (x1 <= x0 || y1 <= y0) continue;
    RectPx c{x0, y0, static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0)};
    // Old and new bar coincide when there is no room to move, and are then listed once.
    if (std::find(dirty.begin(), dirty.end(), c) == dirty.end()) dirty.push_back(c);
  }
  // An empty list would mean the whole surface; the bar is never empty on
  // a surface taller than the codes, and otherwise nothing changed.
  if (dirty.empty()) dirty.push_back({0, 0, 1, 1});
  return dirty;
}

CursorShape cursorShape(int which, double scale) {
  CursorShape c;
  c.sizePt = which == 0 ? 16 : 24;
  // Scale 1.5 gives 24 and 36 pixels; a scale that is zero, negative or not finite counts as 1.
  double px = std::clamp(std::round(c.sizePt * (scale > 0 && std::isfinite(scale) ? scale : 1)), 1.0, 1024.0);
  c.widthPx = c.heightPx = static_cast<uint32_t>(px);
  c.rgba.resize(size_t{c.widthPx} * c.heightPx * 4);
  // Shape 0 white with a black rim, shape 1 solid red: different sizes and
  // different pictures.
  for (uint32_t y = 0; y < c.heightPx; ++y) {
    for (uint32_t x = 0; x < c.widthPx; ++x) {
      uint8_t* p = &c.rgba[(size_t{y} * c.widthPx + x) * 4];
      // Adding 2 on the left avoids the unsigned wrap that width minus 2 would have on a one-pixel
      // shape.
      bool rim = x < 2 || y < 2 || x + 2 >= c.widthPx || y + 2 >= c.heightPx;
      uint8_t r = which == 0 ? (rim ? 0 : 255) : 230, g = which == 0 ? (rim ? 0 : 255) : 40,
              b = which == 0 ? (rim ? 0 : 255) : 40;
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
  }
  return c;
}

}  // namespace pelio::peers
