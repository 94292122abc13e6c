#pragma once

// The on-screen windows over a rectangle as plain texts, so that two
// moments can be compared as lists of text: one line per window that
// intersects the rectangle, in the window server's order (front to back):
// "<owner>|<layer>|<x>,<y>,<width>,<height>|<alpha>", the position relative
// to the rectangle's minimum corner, every part of it truncated toward zero.
//
//   std::vector<std::string> before = windowsOn(plat::desk::bounds(display));
//   ...
//   if (windowsOn(plat::desk::bounds(display)) != before) note("windows changed");
//
// Missing or unreadable values take defaults: owner "", layer 0, the zero
// rectangle at the origin (which meets no rectangle), alpha 1.0. No list,
// or a list with an entry that is no dictionary, gives an empty list.
//
// Stateless; any thread (one window-list query per call).

#include <string>
#include <vector>

#include "platform/core/geometry.h"

namespace pelio {

std::vector<std::string> windowsOn(const plat::Rect& rect);

}  // namespace pelio
