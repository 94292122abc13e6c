/*
 * Copies a pixel buffer into a new, tightly packed RGB image. Packed 32-bit formats are only
 * reordered, while YCbCr formats are scaled to full range and then put through a matrix chosen by
 * whether chroma is interleaved or in separate planes.
 */
#include "platform/media/image_from_pixel_buffer.h"

#include <algorithm>

namespace plat::media {

namespace {

// Clamps before the cast because matrix results can leave 0..255; the fraction is cut off, not
// rounded.
uint8_t toByte(double v) { return uint8_t(std::clamp(v, 0.0, 255.0)); }

}  // namespace

ImageRef imageFromPixelBuffer(const PixelBuffer& pb) {
  const FourCC f = pb.pixelFormat();
  const size_t w = pb.width(), h = pb.height();
  if (f == kPixelFormatBGRA || f == kPixelFormatRGBA) {
    const uint8_t* base = pb.baseAddress();
    if (!base) return nullptr;
    Bytes px(w * h * 3);
    const bool bgra = f == kPixelFormatBGRA;
    for (size_t y = 0; y < h; ++y) {
      const uint8_t* s = base + y * pb.bytesPerRow();
      uint8_t* d = &px[y * w * 3];
      for (size_t x = 0; x < w; ++x) {
        d[3 * x] = s[4 * x + (bgra ? 2 : 0)];
        d[3 * x + 1] = s[4 * x + 1];
        d[3 * x + 2] = s[4 * x + (bgra ? 0 : 2)];
      }
    }
    return Image::make(ImageLayout::rgb, w, h, std::move(px));
  }
  const bool biPlanar = f == kPixelFormat420v || f == kPixelFormat420f || f == kPixelFormat444v;
  if (!biPlanar && f != kPixelFormatY420) return nullptr;
  const uint8_t* yp = pb.baseAddressOfPlane(0);
  const uint8_t* cp = pb.baseAddressOfPlane(1);
  // Only the three-plane format sets this pointer, and a non-null value later selects both the
  // chroma addressing and the matrix.
  const uint8_t* crp = f == kPixelFormatY420 ? pb.baseAddressOfPlane(2) : nullptr;
  if (!yp || !cp || (f == kPixelFormatY420 && !crp)) return nullptr;
  const bool video = f == kPixelFormat420v || f == kPixelFormat444v;
  const size_t shift = f == kPixelFormat444v ? 0 : 1;
  // Video range is stretched to full range: luma 235 becomes (235 - 16) * 255 / 219 = 255.
  // Full-range formats keep a factor of 1.
  const double ys = video ? 255.0 / 219.0 : 1.0, yo = video ? 16.0 : 0.0;
  const double cs = video ? 255.0 / 224.0 : 1.0;
  Bytes px(w * h * 3);
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* yr = yp + y * pb.bytesPerRowOfPlane(0);
    // This is a row of plane 1, which holds Cb alone in the three-plane format and CbCr pairs
    // otherwise.
    const uint8_t* cr = cp + (y >> shift) * pb.bytesPerRowOfPlane(1);
    const uint8_t* crr = crp ? crp + (y >> shift) * pb.bytesPerRowOfPlane(2) : nullptr;
    uint8_t* d = &px[y * w * 3];
    for (size_t x = 0; x < w; ++x) {
      // With halved chroma, pixel 5 uses sample 2, which is bytes 4 and 5 of an interleaved row.
      const size_t c = x >> shift;
      const double l = (yr[x] - yo) * ys;
      const double cb = ((crr ? cr[c] : cr[2 * c]) - 128.0) * cs;
      const double crv = ((crr ? crr[c] : cr[2 * c + 1]) - 128.0) * cs;
      if (crr) {
        d[3 * x] = toByte(l + 1.402 * crv);
        d[3 * x + 1] = toByte(l - 0.344136 * cb - 0.714136 * crv);
        d[3 * x + 2] = toByte(l + 1.772 * cb);
      } else {
        d[3 * x] = toByte(l + 1.5748 * crv);
        d[3 * x + 1] = toByte(l - 0.1873 * cb - 0.4681 * crv);
        d[3 * x + 2] = toByte(l + 1.8556 * cb);
      }
    }
  }
  return Image::make(ImageLayout::rgb, w, h, std::move(px));
}

}  // namespace plat::media
