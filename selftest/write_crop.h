#pragma once

// Saves a region of a decoded stripe as a PNG file for looking at by eye:
// each pixel converted from BT.709 video range back to sRGB RGB (the chroma
// pair of pixel x starts at byte x rounded down to even).
//
//   writeCrop(*decoded, 400, 300, 960, 540, outDir / "h264-20-p6x8-37-sharpen-swipe-s0.png");
//
// Stateless; the calling thread. The buffer is locked for reading while it
// is read.

#include <cstdint>
#include <filesystem>

#include "platform/media/pixel_buffer.h"

namespace pelio {

// Writes the w × h region whose top-left pixel is (x, y) of the two-plane
// 4:2:0 buffer, replacing a file of that name. Callers ignore the answer
// (nothing is reported); it is false when nothing was written: the region
// does not lie inside the buffer, the buffer cannot be read, or the file
// cannot be made (a missing folder, for instance).
bool writeCrop(plat::media::PixelBuffer& buffer, int64_t x, int64_t y, int64_t w, int64_t h,
               const std::filesystem::path& destination);

}  // namespace pelio
