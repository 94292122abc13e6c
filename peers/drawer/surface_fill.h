#pragma once

// Filling a rectangle of a window's surface with one colour, clipped to the
// surface, so a caller may pass any rectangle (partly outside, empty) safely.
//
//   fillRect(*plat::desk::surface(window), {0, 0, 64, 32}, 0xFF000000);
//
// Threads: works on the memory it is given, nothing else.

#include <cstdint>

#include "platform/desktop/window.h"

namespace pelio::peers {

// bgra: one BGRA pixel as a little-endian word (0xAARRGGBB).
void fillRect(const plat::desk::Surface& surface, plat::desk::RectPx rect, uint32_t bgra);

}  // namespace pelio::peers
