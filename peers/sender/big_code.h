#pragma once

// The big visual frame code that test pictures carry: 32 cells on one luma
// row, bit i (least significant first) read at x = floor(scale * (28 + 24 i))
// on row floor(scale * 52), set when luma >= 129. The word is valid when the
// XOR of its four bytes is 0xA5; the code is its low 24 bits.
//
//   // the stripe whose first row is `top` holds the code row
//   if (auto code = readBigCode(*picture, scale, top)) ++codes;
//
// Threads: pure functions; the picture is only read.

#include <cstdint>
#include <optional>

#include "platform/media/pixel_buffer.h"

namespace pelio::peers {

// The picture row (from the top of the whole picture) that carries the code.
int64_t bigCodeRow(double scale);

// Reads the code from a planar YCbCr picture (luma in plane 0) whose first
// row is row `top` of the whole picture. nullopt when the code row or the
// last cell lies outside it, or the word is not valid.
std::optional<uint32_t> readBigCode(const plat::media::PixelBuffer& picture, double scale, int64_t top);

}  // namespace pelio::peers
