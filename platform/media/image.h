#pragma once

// An immutable decoded picture: what image sources give, what drawing takes
// as a source, and what the JPEG and PNG writers encode. Shared by
// std::shared_ptr<const Image>, so any thread may read it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/core/value.h"

namespace plat::media {

enum class ImageLayout {
  bgraPremultiplied,  // 4 B/px: blue, green, red, alpha (alpha-weighted)
  rgbaStraight,       // 4 B/px: red, green, blue, alpha (not premultiplied)
  rgb,                // 3 B/px: red, green, blue; opaque
  gray,               // 1 B/px; opaque
};

size_t bytesPerPixel(ImageLayout layout);

class Image;
using ImageRef = std::shared_ptr<const Image>;

class Image {
 public:
  // Takes the pixels; rows of bytesPerRow (0 = tightly packed). nullptr when
  // the size is 0 or the bytes are too few for the geometry.
  static ImageRef make(ImageLayout layout, size_t width, size_t height, Bytes pixels,
                       size_t bytesPerRow = 0);

  ImageLayout layout() const { return layout_; }
  size_t width() const { return width_; }
  size_t height() const { return height_; }
  size_t bytesPerRow() const { return bytesPerRow_; }
  const uint8_t* data() const { return pixels_.data(); }
  const uint8_t* row(size_t y) const { return pixels_.data() + y * bytesPerRow_; }

  Image(ImageLayout layout, size_t width, size_t height, Bytes pixels, size_t bytesPerRow)
      : layout_(layout), width_(width), height_(height), bytesPerRow_(bytesPerRow), pixels_(std::move(pixels)) {}

 private:
  ImageLayout layout_;
  size_t width_, height_, bytesPerRow_;
  Bytes pixels_;
};

// The same picture in another layout (premultiplying or dividing alpha as
// needed; grey and RGB become opaque). Returns the input when it already has
// that layout.
ImageRef convertImage(const ImageRef& image, ImageLayout layout);

}  // namespace plat::media
