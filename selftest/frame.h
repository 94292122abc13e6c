#pragma once

// The synthetic desktop's picture: one 3840 × 2160 frame in BT.709 video
// range 4:2:0, as the stripe encoders take it, in two tightly packed planes
// (each row directly after the previous one). `swipe` composes the frames of
// a horizontal desktop switch between two such pictures; `copyFrame` puts a
// frame into a pixel buffer for the encoders.
//
//   Frame out = a;                         // a value: copying copies both planes
//   swipe(a, b, 1920, out);                // left: a's right half, right: b's left half
//   copyFrame(out, *locked420vBuffer);
//
// Plain values and functions without state; a Frame is used by one thread
// at a time.

#include <cstdint>
#include <vector>

#include "platform/media/pixel_buffer.h"

namespace pelio {

inline constexpr int64_t kFrameWidth = 3840;
inline constexpr int64_t kFrameHeight = 2160;

struct Frame {
  // Y, row-major, kFrameWidth bytes per row, values 16..235.
  std::vector<uint8_t> luma;
  // kFrameHeight / 2 rows of kFrameWidth / 2 interleaved pairs, Cb first then
  // Cr, values 16..240: chroma row r belongs to luma rows 2r and 2r + 1,
  // pair p to luma columns 2p and 2p + 1.
  std::vector<uint8_t> chroma;

  // Full-size planes of video-range black (luma 16, chroma 128).
  Frame();

  // Luma row r and chroma row c.
  const uint8_t* lumaRow(int64_t r) const { return luma.data() + r * kFrameWidth; }
  const uint8_t* chromaRow(int64_t c) const { return chroma.data() + c * kFrameWidth; }
};

// True when both planes have their full size. `swipe` and the desktop's
// converter give an output without them full-size planes first;
// `copyFrame` refuses a frame without them.
bool hasFullSizePlanes(const Frame& frame);

// Writes into `out` the picture in which `from` has slid `offset` pixels to
// the left and `to` follows it in from the right edge. The offset is rounded
// down to an even number, so every Cb, Cr pair stays whole (1 behaves as 0,
// 1921 as 1920), and held within 0..3840: 0 reproduces `from`, 3840 `to`.
// Every byte of `out` is overwritten; an `out` whose planes are not of full
// size gets full-size planes first (no allocation once it has them).
void swipe(const Frame& from, const Frame& to, int64_t offset, Frame& out);

// Copies the frame row by row into a '420v' (or '420f') pixel buffer of
// 3840 × 2160 whose base address the caller has locked: 2160 luma rows, then
// 1080 chroma rows, each to the start of the plane's row (the buffer's rows
// may be longer). False, with nothing written, for a buffer of another
// format or size or without plane base addresses.
bool copyFrame(const Frame& frame, plat::media::PixelBuffer& buffer);

}  // namespace pelio
