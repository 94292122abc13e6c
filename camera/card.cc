#include "camera/card.h"

#include "camera/locked_pixels.h"

namespace pelio::camera::Card {

using plat::Rect;
using plat::media::BitmapContext;

namespace {

// Rectangles as (left, bottom, width, height) and circles by centre, in the
// picture's y-up coordinates.
Rect box(double left, double bottom, double width, double height) {
  return Rect{{left, bottom}, {width, height}};
}

void fillCircle(BitmapContext& cg, double cx, double cy, double r) {
  cg.fillEllipse(box(cx - r, cy - r, 2 * r, 2 * r));
}

void draw(BitmapContext& cg, double w, double h) {
  // The glyph's geometry is stated with y upward from the bottom edge.
  cg.translate(0, h);
  cg.scale(1, -1);
  const double cx = w * 0.5;

  cg.setFillColor(background);
  cg.fillRect(box(0, 0, w, h));

  cg.setFillColor(light);
  cg.fillRoundedRect(box(cx - 0.16 * h, 0.44 * h, 0.32 * h, 0.20 * h), 0.03 * h);  // body
  cg.fillRoundedRect(box(cx - 0.055 * h, 0.63 * h, 0.11 * h, 0.045 * h), 0.012 * h);  // viewfinder

  cg.setFillColor(background);
  fillCircle(cg, cx, 0.54 * h, 0.068 * h);  // lens ring
  cg.setFillColor(light);
  fillCircle(cg, cx, 0.54 * h, 0.042 * h);  // lens

  cg.setFillColor(accent);
  for (double dx : {-0.045, 0.0, 0.045}) fillCircle(cg, cx + dx * h, 0.30 * h, 0.011 * h);
}

}  // namespace

plat::media::PixelBufferRef render(size_t width, size_t height) {
  plat::Dict attributes;
  attributes["IOSurfaceProperties"] = plat::Value(plat::Dict{});
  auto made = plat::media::PixelBuffer::create(plat::media::kPixelFormatBGRA, width, height,
                                               attributes);
  if (!made) return nullptr;
  plat::media::PixelBuffer& buffer = *made.buffer;
  LockedPixels locked(buffer, plat::media::kLockReadWrite);
  if (!locked) return nullptr;
  auto cg = BitmapContext::create(buffer);
  if (!cg) return nullptr;
  draw(*cg, static_cast<double>(width), static_cast<double>(height));
  cg->flush();
  return made.buffer;
}

}  // namespace pelio::camera::Card
