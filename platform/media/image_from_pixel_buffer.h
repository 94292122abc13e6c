#pragma once

// A picture of a pixel buffer as an RGB image: '420v', '420f' and '444v'
// through the BT.709 matrix (nearest chroma), 'y420' through JFIF's BT.601,
// 'BGRA' by dropping alpha. The buffer is
// read as it is; the caller locks it as its protocol demands.

#include "platform/media/image.h"
#include "platform/media/pixel_buffer.h"

namespace plat::media {

// nullptr for other formats or a buffer without base addresses.
ImageRef imageFromPixelBuffer(const PixelBuffer& buffer);

}  // namespace plat::media
