#include "selftest/frame.h"

#include <algorithm>
#include <cstring>

namespace pelio {

namespace {

constexpr size_t kLumaBytes = size_t(kFrameWidth * kFrameHeight);
constexpr size_t kChromaBytes = size_t(kFrameWidth * (kFrameHeight / 2));

// One plane's rows: the from row slides left by s bytes, the to row fills
// the s bytes it leaves free at the right.
void swipePlane(const uint8_t* from, const uint8_t* to, uint8_t* out, int64_t rows, size_t s) {
  const size_t w = size_t(kFrameWidth);
  for (int64_t r = 0; r < rows; ++r) {
    const size_t at = size_t(r) * w;
    if (s < w) std::memcpy(out + at, from + at + s, w - s);
    if (s > 0) std::memcpy(out + at + (w - s), to + at, s);
  }
}

}  // namespace

Frame::Frame() : luma(kLumaBytes, 16), chroma(kChromaBytes, 128) {}

bool hasFullSizePlanes(const Frame& frame) {
  return frame.luma.size() == kLumaBytes && frame.chroma.size() == kChromaBytes;
}

void swipe(const Frame& from, const Frame& to, int64_t offset, Frame& out) {
  if (!hasFullSizePlanes(out)) out = Frame();
  const size_t s = size_t(std::clamp<int64_t>(offset, 0, kFrameWidth) & ~int64_t(1));
  swipePlane(from.luma.data(), to.luma.data(), out.luma.data(), kFrameHeight, s);
  swipePlane(from.chroma.data(), to.chroma.data(), out.chroma.data(), kFrameHeight / 2, s);
}

bool copyFrame(const Frame& frame, plat::media::PixelBuffer& buffer) {
  const auto format = buffer.pixelFormat();
  if (format != plat::media::kPixelFormat420v && format != plat::media::kPixelFormat420f) return false;
  if (buffer.width() != size_t(kFrameWidth) || buffer.height() != size_t(kFrameHeight)) return false;
  uint8_t* luma = buffer.baseAddressOfPlane(0);
  uint8_t* chroma = buffer.baseAddressOfPlane(1);
  if (!luma || !chroma || !hasFullSizePlanes(frame)) return false;
  const size_t lumaRow = buffer.bytesPerRowOfPlane(0), chromaRow = buffer.bytesPerRowOfPlane(1);
  for (int64_t r = 0; r < kFrameHeight; ++r)
    std::memcpy(luma + size_t(r) * lumaRow, frame.lumaRow(r), size_t(kFrameWidth));
  for (int64_t c = 0; c < kFrameHeight / 2; ++c)
    std::memcpy(chroma + size_t(c) * chromaRow, frame.chromaRow(c), size_t(kFrameWidth));
  return true;
}

}  // namespace pelio
