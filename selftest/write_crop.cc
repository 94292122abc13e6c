/*
 * Copies a rectangle of a two-plane picture into packed RGB rows, then writes them as a PNG. The
 * layout and bounds checks come first because the pixel loop indexes the planes without any. The
 * lock lasts only for the inner scope, so the PNG is made from the copy alone.
 */
#include "selftest/write_crop.h"

#include <algorithm>

#include "platform/media/image.h"
#include "platform/media/png.h"
#include "selftest/locked_pixels.h"

namespace pelio {

namespace {

// Clamping comes first because converting an out-of-range double to a byte is undefined; fractions
// are cut off, so 254.9 gives 254.
uint8_t toByte(double v) { return uint8_t(std::clamp(v, 0.0, 255.0)); }

// One video-range BT.709 pixel as sRGB red, green, blue.
void toRGB(int y, int cb, int cr, uint8_t* out) {
  // Luma 16 becomes 0 and 235 becomes 255; chroma 128 becomes 0, which leaves a grey.
  const double l = (y - 16) * 255.0 / 219.0;
  const double u = (cb - 128) * 255.0 / 224.0;
  const double v = (cr - 128) * 255.0 / 224.0;
  out[0] = toByte(l + 1.5748 * v);
  out[1] = toByte(l - 0.1873 * u - 0.4681 * v);
  out[2] = toByte(l + 1.8556 * u);
}

bool inside(const plat::media::PixelBuffer& buffer, int64_t x, int64_t y, int64_t w, int64_t h) {
  return x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= int64_t(buffer.width()) &&
         y + h <= int64_t(buffer.height());
}

}  // namespace

bool writeCrop(plat::media::PixelBuffer& buffer, int64_t x, int64_t y, int64_t w, int64_t h,
               const std::filesystem::path& destination) {
  // A 444v buffer has two planes as well, but its chroma is not halved, so the indexing below
  // would not fit it.
  if (buffer.planeCount() != 2 || buffer.pixelFormat() == plat::media::kPixelFormat444v) return false;
  if (!inside(buffer, x, y, w, h)) return false;
  plat::Bytes rgb(size_t(w * h * 3));
  {
    LockedPixels locked(buffer, plat::media::kLockReadOnly);
    const uint8_t* luma = buffer.baseAddressOfPlane(0);
    const uint8_t* chroma = buffer.baseAddressOfPlane(1);
    if (!locked || !luma || !chroma) return false;
    const size_t lumaRow = buffer.bytesPerRowOfPlane(0), chromaRow = buffer.bytesPerRowOfPlane(1);
    for (int64_t r = 0; r < h; ++r) {
      const uint8_t* ys = luma + size_t(y + r) * lumaRow;
      // Two luma rows share one chroma row: buffer rows 6 and 7 both read chroma row 3.
      const uint8_t* uv = chroma + size_t((y + r) / 2) * chromaRow;
      uint8_t* out = rgb.data() + size_t(r * w * 3);
      for (int64_t c = 0; c < w; ++c) {
        const int64_t px = x + c;
        const uint8_t* pair = uv + (px & ~int64_t(1));
        toRGB(ys[px], pair[0], pair[1], out + c * 3);
      }
    }
  }
  auto image = plat::media::Image::make(plat::media::ImageLayout::rgb, size_t(w), size_t(h), std::move(rgb));
  if (!image) return false;
  return plat::media::pngWriteFile(*image, plat::media::PngChannels::rgb, destination) == plat::kStatusOK;
}

}  // namespace pelio
