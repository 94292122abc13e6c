#pragma once

// What the motion helper stand-in draws in its window, which covers its
// display: a plain background, a vertical bar that sweeps across the window
// below the codes, and two visual frame codes of the frame's counter, where
// the agent reads them back from captured pictures:
//
//   small code: 32 cells on the row 24 pt from the display's top, centred
//               on the columns 24 + 16 i pt (i = 0 ... 31)
//   big code:   32 cells on the row 52 pt, columns 28 + 24 i pt
//
// Both carry the same 32-bit word: the counter's low 24 bits, least
// significant first, then a check byte 0xA5 ^ b0 ^ b1 ^ b2; a cell is white
// for a 1 bit and black for a 0. Each sampled point lies 4 pt (small) or
// 6 pt (big) inside its cell from the top left, so any scale hits the cell.
//
//   MotionPicture picture(scale, insetTopPt);
//   auto dirty = picture.draw(surface, counter, previousCounter);  // empty: whole
//   picture.drawIdle(surface);   // background and an unreadable (all-black) code
//
// Threads: works on the memory it is given, nothing else.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/desktop/window.h"

namespace pelio::peers {

constexpr uint32_t kMotionBackgroundBGRA = 0xFF203060;
constexpr uint32_t kMotionBarBGRA = 0xFF20A0F0;
constexpr uint32_t kCodeOnBGRA = 0xFFFFFFFF;
constexpr uint32_t kCodeOffBGRA = 0xFF000000;
constexpr int kCodeCells = 32;

// The code word of a counter: low 24 bits and the check byte above them.
uint32_t codeWord(uint64_t counter);

// Where a code's sample points lie, in display points.
struct CodeLayout {
  double rowPt;       // sampled row
  double firstColPt;  // sampled column of cell 0
  double stepPt;      // between columns
  double insetPt;     // the sample point's distance from the cell's top-left corner
  double cellPt;      // cell side
};
inline constexpr CodeLayout kSmallCode{24, 24, 16, 4, 12};
inline constexpr CodeLayout kBigCode{52, 28, 24, 6, 18};
// Where the moving bar may go: below both codes.
inline constexpr double kBarTopPt = 72;

class MotionPicture {
 public:
  // scale: surface pixels per point; insetTopPt: how far below the
  // display's top the window (and so the surface) begins.
  MotionPicture(double scale, double insetTopPt) : scale_(scale), insetTopPt_(insetTopPt) {}

  // Frame `counter`. With `previous` (the counter this surface published
  // last, its back buffer a copy of it) only what changed is drawn and the
  // rectangles are returned; otherwise all of it, and the list is empty.
  std::vector<plat::desk::RectPx> draw(const plat::desk::Surface& s, uint64_t counter,
                                       std::optional<uint64_t> previous) const;
  // The picture before any frame: no readable code.
  void drawIdle(const plat::desk::Surface& s) const;

  // A cell's rectangle on the surface, and both codes' bounding boxes.
  plat::desk::RectPx cellRect(const CodeLayout& code, int i) const;
  plat::desk::RectPx codeRect(const CodeLayout& code) const;
  plat::desk::RectPx barRect(const plat::desk::Surface& s, uint64_t counter) const;

 private:
  plat::desk::RectPx pxRect(double xPt, double yPt, double wPt, double hPt) const;
  void drawCode(const plat::desk::Surface& s, const CodeLayout& code, uint32_t word) const;
  double scale_;
  double insetTopPt_;
};

// One of two cursor shapes of different sizes (16 and 24 pt squares), as
// RGBA bytes at the given scale.
struct CursorShape {
  uint32_t widthPx = 0;
  uint32_t heightPx = 0;
  double sizePt = 0;
  std::vector<uint8_t> rgba;
};
CursorShape cursorShape(int which, double scale);

}  // namespace pelio::peers
