#pragma once

// The drawer's window content: a plain background, a vertical bar that
// sweeps across the window a few pixels per frame, and along the bottom a
// strip of 16 cells showing the frame number in binary (cell 0, the lowest
// bit, at the left; a surface narrower than 16 px shows its width's worth of
// the lowest bits). Cheap to draw and easy to check in a capture: the bar
// makes each frame differ from the last, the strip tells frames apart.
//
//   auto dirty = drawFrame(*plat::desk::surface(window), frame, previous);
//   plat::desk::commit(window, dirty);   // empty: the whole surface
//
// A surface's back buffer starts as a copy of what was last published, so
// with `previous` (the frame published last in this surface) only what
// changed since is drawn, and the returned rectangles cover exactly that.
// Without it (a new or cleared surface, or a failed commit) everything is
// drawn and the list is empty.
//
// Threads: works on the memory it is given, nothing else.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/desktop/window.h"

namespace pelio::peers {

// BGRA, opaque (so premultiplied as they stand).
constexpr uint32_t kBackgroundBGRA = 0xFF203060;
constexpr uint32_t kBarBGRA = 0xFF20A0F0;
constexpr uint32_t kCellOnBGRA = 0xFFFFFFFF;
constexpr uint32_t kCellOffBGRA = 0xFF000000;
constexpr int kCounterCells = 16;

// The bar's place in frame `frame` of a surface of that size, in pixels.
plat::desk::RectPx barRect(uint32_t width, uint32_t height, uint64_t frame);
// The counter strip along the bottom.
plat::desk::RectPx counterRect(uint32_t width, uint32_t height);

std::vector<plat::desk::RectPx> drawFrame(const plat::desk::Surface& surface, uint64_t frame,
                                          std::optional<uint64_t> previous);

}  // namespace pelio::peers
