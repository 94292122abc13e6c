#pragma once

// Scaling of the composited display picture to the stream's output size:
// where the display lands in the output (all of it, or centred with its
// aspect kept when the stream scales to fit), and a bilinear repaint of
// output rectangles from the display picture. Only damaged rectangles are
// repainted, so the mapping of display damage to output damage grows each
// rectangle by the filter's footprint.

#include <cstddef>
#include <cstdint>

#include "platform/capture/region.h"

namespace plat::cap {

struct OutputGeometry {
  int32_t srcW = 0, srcH = 0;  // display pixels
  int32_t outW = 0, outH = 0;  // output pixels
  RectPx content;              // where the display lands, output pixels

  static OutputGeometry make(int32_t srcW, int32_t srcH, int32_t outW, int32_t outH, bool scalesToFit);
  // The output is the display picture itself: no scaling, no borders.
  bool identity() const { return srcW == outW && srcH == outH; }
  // The output pixels a change of display rectangle r can touch.
  RectPx toOutput(RectPx r) const;
  friend bool operator==(const OutputGeometry&, const OutputGeometry&) = default;
};

// Repaints BGRA dst inside r: samples of src inside the content rectangle,
// opaque black outside it.
void scaleInto(const OutputGeometry& g, const uint8_t* src, size_t srcBytesPerRow, uint8_t* dst,
               size_t dstBytesPerRow, RectPx r);

}  // namespace plat::cap
