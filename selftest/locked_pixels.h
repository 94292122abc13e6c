#pragma once

// The self-tests hold base-address locks for a scope with the platform's
// LockedPixels (platform/media/locked_pixels.h).

#include "platform/media/locked_pixels.h"

namespace pelio {

using plat::media::LockedPixels;

}  // namespace pelio
