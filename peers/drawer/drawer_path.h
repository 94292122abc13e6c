#pragma once

// Where the drawer's window stands at a given moment: it bounces between
// the edges of its display, along x and y at different speeds, so in a
// few seconds it crosses the whole display and every part of a capture
// sees motion. The path is a function of time, not of frames, so its
// speed is the same at any --fps.
//
//   plat::Point at = pathOrigin(plat::desk::bounds(display), windowSize, seconds);
//   plat::desk::setBounds(window, {at, windowSize});
//
// Threads: a pure function.

#include "platform/core/geometry.h"

namespace pelio::peers {

// Points per second along each axis.
constexpr double kPathSpeedX = 240;
constexpr double kPathSpeedY = 150;

// The window's origin, inside `display` whenever the window fits; a window
// wider (or taller) than the display stays at its left (or top) edge.
plat::Point pathOrigin(const plat::Rect& display, const plat::Size& window, double seconds);

}  // namespace pelio::peers
