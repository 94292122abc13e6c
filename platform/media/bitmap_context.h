#pragma once

// 2-D drawing on cairo over BGRA memory: 8 bits per component, sRGB,
// premultiplied alpha first in little-endian words (CAIRO_FORMAT_ARGB32 on
// x86_64, bytes blue, green, red, alpha). User space is y-down with the
// origin at the top-left pixel; y-up users (the card) flip it with
// translate(0, h) and scale(1, −1). Text and images come out upright only in
// a y-down user space (a flipped one mirrors them).
//
// Drawing state (save/restore): transform, clip, fill colour, shadow. A
// shadow applies to fills of paths: the shape's alpha mask is blurred with a
// Gaussian approximated by three box passes, tinted with the shadow colour,
// offset in device pixels (x right, y down; not affected by the transform)
// and composited under the shape.
//
// Knob: media.draw.context=fail.
//
// Threads: a context belongs to one thread at a time. The memory must stay
// valid, and not be touched by others, while the context lives; flush() (or
// destroying the context) finishes all drawing into it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/core/geometry.h"
#include "platform/media/font.h"
#include "platform/media/image.h"
#include "platform/media/pixel_buffer.h"

namespace plat::media {

// sRGB components 0–1, straight alpha.
struct Color {
  double r = 0, g = 0, b = 0, a = 1;
  static Color rgb255(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0, 1}; }
};

class BitmapContext {
 public:
  // Over caller memory: bytesPerRow must be a multiple of 4 and at least 4 × width.
  static std::unique_ptr<BitmapContext> create(uint8_t* data, size_t width, size_t height,
                                               size_t bytesPerRow);
  // Over a 'BGRA' pixel buffer (the caller holds its lock while drawing).
  static std::unique_ptr<BitmapContext> create(PixelBuffer& bgra);
  ~BitmapContext();
  BitmapContext(const BitmapContext&) = delete;
  BitmapContext& operator=(const BitmapContext&) = delete;

  size_t width() const { return width_; }
  size_t height() const { return height_; }

  void saveState();
  void restoreState();
  void translate(double dx, double dy);
  void scale(double sx, double sy);
  void setAntialias(bool on);

  void setFillColor(const Color& c);
  // Shadow for later fills, until restoreState() or clearShadow().
  void setShadow(Size offset, double blur, const Color& c);
  void clearShadow();

  // Path building; fillPath() and clip() consume the path.
  void beginPath();
  void addRect(const Rect& r);
  void addRoundedRect(const Rect& r, double radius);
  void addEllipse(const Rect& bounds);
  void fillPath();  // non-zero winding
  void clip();      // intersects the clip with the path (non-zero winding)

  // Shorthands: begin a path, add the shape, fill it.
  void fillRect(const Rect& r);
  void fillRoundedRect(const Rect& r, double radius);
  void fillEllipse(const Rect& bounds);
  void clipToRect(const Rect& r);

  // Paints the clip area with a two-stop gradient from c0 at p0 to c1 at p1,
  // not extended beyond the end points (pixels past them stay untouched).
  void drawLinearGradient(Point p0, const Color& c0, Point p1, const Color& c1);

  // Draws an image scaled into r (user space), best-quality filtering.
  void drawImage(const Image& image, const Rect& r);

  // One line of text with its left edge at baseline.x and its baseline at
  // baseline.y (user space), in the fill-independent colour c.
  void drawText(std::string_view text, const Font& font, const Color& c, Point baseline);

  // Finishes pending drawing into the memory.
  void flush();

 private:
  struct Impl;
  explicit BitmapContext(std::unique_ptr<Impl> impl, size_t width, size_t height);
  std::unique_ptr<Impl> impl_;
  size_t width_, height_;
};

// A drawing bitmap that owns its memory: width × height pixels, premultiplied
// BGRA inside, handed out as straight RGBA (the cursor's 2× render: make it
// with pixel sizes and draw with scale(2, 2)).
class RGBABitmap {
 public:
  static std::unique_ptr<RGBABitmap> create(size_t width, size_t height);
  size_t width() const { return width_; }
  size_t height() const { return height_; }
  // The context drawing into this bitmap (made on first use, kept).
  BitmapContext* context();
  // Draws img into r of the bitmap's current user space.
  void drawImage(const Image& image, const Rect& r);
  // The pixels as straight-alpha RGBA.
  ImageRef image();

 private:
  RGBABitmap(size_t width, size_t height);
  size_t width_, height_;
  Bytes pixels_;
  std::unique_ptr<BitmapContext> context_;
};

}  // namespace plat::media
