#pragma once

// The camera holds base-address locks for a scope with the platform's
// LockedPixels (platform/media/locked_pixels.h).

#include "platform/media/locked_pixels.h"

namespace pelio::camera {

using plat::media::LockedPixels;

}  // namespace pelio::camera
