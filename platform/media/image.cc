/*
 * Validates the geometry of decoded pictures and converts them between layouts. Conversion goes
 * pixel by pixel through a straight-alpha RGBA value, so each layout needs just one reader and one
 * writer instead of a routine for every pair.
 */
#include "platform/media/image.h"

#include <algorithm>

namespace plat::media {

size_t bytesPerPixel(ImageLayout layout) {
  switch (layout) {
    case ImageLayout::bgraPremultiplied:
    case ImageLayout::rgbaStraight:
      return 4;
    case ImageLayout::rgb:
      return 3;
    case ImageLayout::gray:
      return 1;
  }
  return 4;
}

ImageRef Image::make(ImageLayout layout, size_t width, size_t height, Bytes pixels, size_t bytesPerRow) {
  const size_t rowBytes = width * bytesPerPixel(layout);
  if (bytesPerRow == 0) bytesPerRow = rowBytes;
  if (width == 0 || height == 0 || bytesPerRow < rowBytes) return nullptr;
  // The last row may lack its padding: 3 x 2 RGB pixels with 12 bytes per row need 12 + 9 = 21
  // bytes. The zero-height test above must come first, or height - 1 would wrap.
  if (pixels.size() < (height - 1) * bytesPerRow + rowBytes) return nullptr;
  return std::make_shared<const Image>(layout, width, height, std::move(pixels), bytesPerRow);
}

namespace {

struct Rgba {
  uint8_t r, g, b, a;
};

Rgba readPixel(const uint8_t* p, ImageLayout layout) {
  switch (layout) {
    case ImageLayout::bgraPremultiplied: {
      const uint8_t a = p[3];
      // Colour cannot be recovered at zero alpha, and the division below would be by zero.
      if (a == 0) return {0, 0, 0, 0};
      // Divides by alpha with rounding: 64 at alpha 128 gives (16320 + 64) / 128 = 128. The min
      // catches colour values larger than their alpha.
      auto un = [a](uint8_t c) { return uint8_t(std::min(255, (c * 255 + a / 2) / a)); };
      return {un(p[2]), un(p[1]), un(p[0]), a};
    }
    case ImageLayout::rgbaStraight:
      return {p[0], p[1], p[2], p[3]};
    case ImageLayout::rgb:
      return {p[0], p[1], p[2], 255};
    case ImageLayout::gray:
      return {p[0], p[0], p[0], 255};
  }
  return {0, 0, 0, 0};
}

void writePixel(uint8_t* p, ImageLayout layout, Rgba c) {
  switch (layout) {
    case ImageLayout::bgraPremultiplied: {
      // Multiplies by alpha with rounding, so 128 at alpha 128 becomes 16511 / 255 = 64, which
      // readPixel turns back into 128.
      auto pre = [&](uint8_t v) { return uint8_t((v * c.a + 127) / 255); };
      p[0] = pre(c.b);
      p[1] = pre(c.g);
      p[2] = pre(c.r);
      p[3] = c.a;
      break;
    }
    case ImageLayout::rgbaStraight:
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = c.a;
      break;
    // Alpha is dropped without blending, so a fully transparent straight pixel keeps its colour
    // here and in gray.
    case ImageLayout::rgb:
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      break;
    case ImageLayout::gray:
      // The weights add up to 10000, so white stays 255; adding 5000 rounds.
      p[0] = uint8_t((2126 * c.r + 7152 * c.g + 722 * c.b + 5000) / 10000);
      break;
  }
}

}  // namespace

ImageRef convertImage(const ImageRef& image, ImageLayout layout) {
  // A null image comes back as null. A matching layout returns the same object, row padding
  // included, while converted images are tightly packed.
  if (!image || image->layout() == layout) return image;
  const size_t inBpp = bytesPerPixel(image->layout()), outBpp = bytesPerPixel(layout);
  const size_t w = image->width(), h = image->height();
  Bytes out(w * h * outBpp);
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* src = image->row(y);
    uint8_t* dst = out.data() + y * w * outBpp;
    for (size_t x = 0; x < w; ++x) writePixel(dst + x * outBpp, layout, readPixel(src + x * inBpp, image->layout()));
  }
  return Image::make(layout, w, h, std::move(out));
}

}  // namespace plat::media
