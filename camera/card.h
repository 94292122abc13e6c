#pragma once

// The card: a camera glyph on a dark background, shown while no recent live
// picture exists. Every length is a multiple of the picture's height, so the
// glyph keeps its shape at any size and stays centred on wider pictures.

#include <cstddef>

#include "platform/media/bitmap_context.h"
#include "platform/media/pixel_buffer.h"

namespace pelio::camera {

namespace Card {

inline const plat::media::Color background = plat::media::Color::rgb255(36, 44, 53);
inline const plat::media::Color light = plat::media::Color::rgb255(243, 244, 246);
inline const plat::media::Color accent = plat::media::Color::rgb255(220, 148, 96);

// A new 'BGRA' buffer of exactly width × height holding the card; nullptr
// when the buffer or its drawing context cannot be made.
plat::media::PixelBufferRef render(size_t width, size_t height);

}  // namespace Card

}  // namespace pelio::camera
