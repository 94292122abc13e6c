/*
 * Works out the picture of synthetic frame n from n and a noise field drawn once beforehand. Each
 * drawing repaints both planes, so nothing of a reused buffer's earlier picture shows through.
 * Later layers cover earlier ones in the order grey, noise, bar, frame code, so the code stays
 * whole where the bar crosses it.
 */
#include "selftest/stream_test_picture.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pelio {

uint32_t streamTestCodeWord(uint64_t n) {
  const auto low = static_cast<uint32_t>(n & 0xFFFFFF);
  // For n = 1 the low bytes XOR to 0x01, so the high byte is 0xA4 and the word 0xA4000001.
  const uint32_t high = (0xA5u ^ (low & 0xFF) ^ ((low >> 8) & 0xFF) ^ (low >> 16)) & 0xFF;
  return low | (high << 24);
}

bool inStillPeriod(uint64_t n, double burstPeriodS) {
  // The negated test also turns away a NaN period.
  if (!(burstPeriodS > 0)) return false;
  // A huge quotient is an even whole number or infinity (fmod gives NaN):
  // either way not odd, so the frame is sent.
  const double periods = std::floor(static_cast<double>(n) / kStreamTestFps / burstPeriodS);
  // With a period of 2 s, frames 0 to 239 are sent and 240 to 479 are still.
  return std::fmod(periods, 2.0) == 1.0;
}

StreamTestNoise StreamTestNoise::random(const std::function<uint32_t(uint32_t)>& uniform) {
  auto draw = uniform ? uniform : [](uint32_t k) { return arc4random_uniform(k); };
  StreamTestNoise noise;
  for (int64_t top = 0; top < kStreamTestHeight; top += kBlock) {
    // The last band starts at row 1888 and has 2 rows; four would run past the array.
    const int64_t rows = std::min(kBlock, kStreamTestHeight - top);
    for (int64_t left = 0; left < kRowBytes; left += kBlock) {
      const auto value = static_cast<uint8_t>(kLowest + draw(kValues));
      for (int64_t r = top; r < top + rows; ++r)
        std::memset(noise.bytes_.data() + r * kRowBytes + left, value, static_cast<size_t>(kBlock));
    }
  }
  return noise;
}

void fillMidGrey(plat::media::PixelBuffer& pb) {
  for (size_t i = 0; i < pb.planeCount(); ++i)
    std::memset(pb.baseAddressOfPlane(i), 128, pb.heightOfPlane(i) * pb.bytesPerRowOfPlane(i));
}

void drawStreamTestFrame(plat::media::PixelBuffer& pb, uint64_t n, const StreamTestNoise* noise) {
  fillMidGrey(pb);
  uint8_t* luma = pb.baseAddressOfPlane(0);
  const size_t stride = pb.bytesPerRowOfPlane(0);
  auto row = [&](int64_t r) { return luma + static_cast<size_t>(r) * stride; };

  if (noise) {
    // The largest start is 3008, so the window ends by byte 6032 of the 6048-byte noise row.
    const int64_t from = static_cast<int64_t>((kNoiseStep * n) % kStreamTestWidth);
    for (int64_t r = 0; r < kStreamTestHeight; ++r)
      std::memcpy(row(r), noise->row(r) + from, static_cast<size_t>(kStreamTestWidth));
  }

  // At the last position, 183, the bar covers columns 2928 to 3007, still inside the row.
  const int64_t barLeft = static_cast<int64_t>(n % kBarPositions) * kBarStep;
  for (int64_t r = 0; r < kStreamTestHeight; ++r) std::memset(row(r) + barLeft, kBarLuma, kBarWidth);

  const uint32_t word = streamTestCodeWord(n);
  for (int64_t top : kCodeTops) {
    for (int64_t r = top; r < top + kCodeCellSize; ++r) {
      for (int j = 0; j < 32; ++j) {
        const uint8_t cell = (word >> j) & 1 ? kCodeOn : kCodeOff;
        std::memset(row(r) + kCodeLeft + kCodeCellSize * j, cell, kCodeCellSize);
      }
    }
  }
}

}  // namespace pelio
