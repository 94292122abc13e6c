#pragma once

// The synthetic frames of the stream self-test: a 3024 × 1890 '420v' picture
// of mid grey with, on the luma plane, an optional window of moving noise, a
// vertical bar that moves 16 pixels to the right per frame, and the big
// visual frame code twice (once for each stripe of the run, at the same
// place relative to the stripe's top), where the pipeline reads it at
// scale 2.
//
//   StreamTestNoise noise = StreamTestNoise::random();   // once, ~11 MB
//   for (uint64_t n = 0; n < frames; ++n) {
//     if (inStillPeriod(n, burstPeriodS)) continue;      // no frame sent
//     ... lock a pooled buffer ...
//     drawStreamTestFrame(*pb, n, &noise);               // or nullptr
//   }
//
// Plain values and pure functions over the caller's buffers; any thread.

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/media/pixel_buffer.h"

namespace pelio {

inline constexpr int64_t kStreamTestWidth = 3024;
inline constexpr int64_t kStreamTestHeight = 1890;
inline constexpr double kStreamTestFps = 120;

// Frame code cells: 32 cells of 48 × 48 pixels from x 32, on rows 80..127
// and again on rows 1040..1087 (80 rows below the second stripe's top).
inline constexpr int64_t kCodeCellSize = 48;
inline constexpr int64_t kCodeLeft = 32;
inline constexpr int64_t kCodeTops[] = {80, 1040};
inline constexpr uint8_t kCodeOn = 235;
inline constexpr uint8_t kCodeOff = 16;

// The bar: 80 pixels wide, luma 200, its left edge at (n mod 184) × 16.
inline constexpr int64_t kBarWidth = 80;
inline constexpr uint8_t kBarLuma = 200;
inline constexpr int64_t kBarStep = 16;
inline constexpr uint64_t kBarPositions = 184;

// The noise slides 16 pixels to the left per frame.
inline constexpr int64_t kNoiseStep = 16;

// The frame code word of frame n: its low 24 bits are n mod 2^24, its high
// byte makes the XOR of its four bytes 0xA5.
uint32_t streamTestCodeWord(uint64_t n);

// Whether frame n falls in a still period of the bursts: the integer part
// of n / 120 / burstPeriodS is odd. Worked in floating point, so no period
// (a tiny one included) reaches an integer conversion; 0 or less: never.
bool inStillPeriod(uint64_t n, double burstPeriodS);

// The luma noise of the bursts: 1890 rows of twice the picture's width,
// in blocks of 4 × 4 pixels of one value from 40 to 215.
class StreamTestNoise {
 public:
  static constexpr int64_t kRowBytes = 2 * kStreamTestWidth;
  static constexpr int64_t kBlock = 4;
  static constexpr uint32_t kLowest = 40;
  static constexpr uint32_t kValues = 176;  // 40..215

  // uniform(k) gives a value from 0 to k - 1; the default is the system's
  // random source (arc4random_uniform).
  static StreamTestNoise random(const std::function<uint32_t(uint32_t)>& uniform = {});

  const uint8_t* row(int64_t r) const { return bytes_.data() + r * kRowBytes; }

 private:
  StreamTestNoise() : bytes_(static_cast<size_t>(kRowBytes * kStreamTestHeight)) {}
  std::vector<uint8_t> bytes_;
};

// Every byte of every plane of a locked buffer 128: mid grey, the picture
// the synthetic frames start from.
void fillMidGrey(plat::media::PixelBuffer& pb);

// Draws frame n into a locked 3024 × 1890 '420v' buffer: both planes 128,
// then on the luma plane the noise window at column (16 n) mod 3024 when
// `noise` is given, the bar, and the frame code.
void drawStreamTestFrame(plat::media::PixelBuffer& pb, uint64_t n, const StreamTestNoise* noise);

}  // namespace pelio
