#include "peers/drawer/drawer_picture.h"

#include "peers/drawer/surface_fill.h"

#include <algorithm>

namespace pelio::peers {
namespace {

using plat::desk::RectPx;
using plat::desk::Surface;

uint32_t stripHeight(uint32_t height) { return std::max<uint32_t>(1, height / 8); }

void drawCounter(const Surface& s, uint64_t frame) {
  RectPx strip = counterRect(s.width, s.height);
  // A strip narrower than the counter shows only its lowest bits (one
  // pixel each), so that frame after frame still differs.
  uint32_t cells = std::min<uint32_t>(kCounterCells, s.width);
  for (uint32_t i = 0; i < cells; ++i) {
    // Cell edges from a division of the whole width, so the cells tile the
    // strip exactly whatever the width.
    int32_t x0 = static_cast<int32_t>(uint64_t{s.width} * i / cells);
    int32_t x1 = static_cast<int32_t>(uint64_t{s.width} * (i + 1) / cells);
    bool on = ((frame >> i) & 1) != 0;
    fillRect(s, {x0, strip.y, x1 - x0, strip.h}, on ? kCellOnBGRA : kCellOffBGRA);
  }
}

}  // namespace

RectPx counterRect(uint32_t width, uint32_t height) {
  uint32_t h = std::min(height, stripHeight(height));
  return {0, static_cast<int32_t>(height - h), static_cast<int32_t>(width), static_cast<int32_t>(h)};
}

RectPx barRect(uint32_t width, uint32_t height, uint64_t frame) {
  uint32_t barW = std::max<uint32_t>(1, width / 16);
  uint32_t step = std::max<uint32_t>(1, width / 120);
  uint32_t travel = width > barW ? width - barW + 1 : 1;
  auto x = static_cast<int32_t>((frame % travel) * step % travel);
  uint32_t above = height - counterRect(width, height).h;
  return {x, 0, static_cast<int32_t>(std::min(barW, width)), static_cast<int32_t>(above)};
}

std::vector<RectPx> drawFrame(const Surface& s, uint64_t frame, std::optional<uint64_t> previous) {
  if (s.pixels == nullptr || s.width == 0 || s.height == 0) return {};
  RectPx bar = barRect(s.width, s.height, frame);
  if (!previous) {
    fillRect(s, {0, 0, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height)}, kBackgroundBGRA);
    fillRect(s, bar, kBarBGRA);
    drawCounter(s, frame);
    return {};
  }
  RectPx old = barRect(s.width, s.height, *previous);
  fillRect(s, old, kBackgroundBGRA);
  fillRect(s, bar, kBarBGRA);
  drawCounter(s, frame);
  // The strip is never empty on a surface with pixels, so neither is the
  // list (an empty one would mean the whole surface).
  std::vector<RectPx> dirty;
  for (RectPx r : {old, bar, counterRect(s.width, s.height)})
    if (!r.isEmpty() && std::find(dirty.begin(), dirty.end(), r) == dirty.end()) dirty.push_back(r);
  return dirty;
}

}  // namespace pelio::peers
