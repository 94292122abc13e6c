/*
 * Shape calls add to cairo's current path, and fills of that path go through one routine that
 * paints the shadow first and the shape over it. Gradients, images and text bypass that routine
 * and ignore the stored fill colour and shadow. Those two are kept beside cairo's own state stack,
 * so saving and restoring must move all of them together. The owning bitmap lazily puts a context
 * over its own pixels and flushes it before converting them to straight alpha.
 */
#include "platform/media/bitmap_context.h"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "platform/core/knob.h"
#include "platform/media/text_system.h"

namespace plat::media {

namespace {

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct PathFree {
  void operator()(cairo_path_t* p) const { cairo_path_destroy(p); }
};
struct PatternFree {
  void operator()(cairo_pattern_t* p) const { cairo_pattern_destroy(p); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Cairo = std::unique_ptr<cairo_t, CairoFree>;

// Pictures larger than this are not drawing targets we make.
constexpr size_t kMaxSide = 16384;
constexpr double kPi = std::numbers::pi;

// Offsets and blur are in device pixels. Zero alpha is what means "no shadow", so a coloured
// shadow with no blur or offset is still drawn.
struct Shadow {
  double dx = 0, dy = 0, blur = 0;
  Color color{0, 0, 0, 0};
  bool on() const { return color.a > 0; }
};

// Box sizes of three passes whose result approximates a Gaussian of sigma.
std::array<int, 3> boxesForGauss(double sigma) {
  // Box widths are odd so that each box has a centre sample. For sigma 2, ideal is 4.12, so wl
  // becomes 3 and wu 5; mIdeal is 1.5, which rounds to 2, giving boxes 3, 3 and 5.
  constexpr int n = 3;
  const double ideal = std::sqrt(12 * sigma * sigma / n + 1);
  int wl = int(std::floor(ideal));
  if (wl % 2 == 0) --wl;
  const int wu = wl + 2;
  const double mIdeal = (12 * sigma * sigma - n * wl * wl - 4 * n * wl - 3 * n) / (-4.0 * wl - 4);
  const int m = int(std::lround(mIdeal));
  std::array<int, 3> sizes{};
  for (int i = 0; i < n; ++i) sizes[i] = i < m ? wl : wu;
  return sizes;
}

// One box pass along rows (step 1) or columns (step = stride) of an A8
// plane; samples outside the plane count as transparent.
void boxPass(const uint8_t* src, uint8_t* dst, size_t count, size_t length, size_t lineStep, size_t step,
             int radius) {
  const int size = 2 * radius + 1;
  for (size_t line = 0; line < count; ++line) {
    const uint8_t* s = src + line * lineStep;
    uint8_t* d = dst + line * lineStep;
    int32_t sum = 0;
    for (int i = 0; i <= radius && size_t(i) < length; ++i) sum += s[size_t(i) * step];
    for (size_t i = 0; i < length; ++i) {
      d[i * step] = uint8_t((sum + size / 2) / size);
      // These are signed because sub is negative until the window has left the line's start.
      const long add = long(i) + radius + 1, sub = long(i) - radius;
      if (add < long(length)) sum += s[size_t(add) * step];
      if (sub >= 0) sum -= s[size_t(sub) * step];
    }
  }
}

void gaussianBlur(uint8_t* data, size_t width, size_t height, size_t stride, double sigma) {
  // Below this sigma all three boxes come out as 1, so returning early changes nothing.
  if (sigma < 0.5) return;
  std::vector<uint8_t> tmp(stride * height);
  for (int size : boxesForGauss(sigma)) {
    const int r = (size - 1) / 2;
    if (r <= 0) continue;
    // A pass cannot run in place, as it still needs samples behind the one it writes. Rows go to
    // tmp and columns come back, so every round ends with its result in data.
    boxPass(data, tmp.data(), height, width, stride, 1, r);
    boxPass(tmp.data(), data, width, height, 1, stride, r);
  }
}

}  // namespace

struct BitmapContext::Impl {
  Surface surface;
  Cairo cr;
  // Holds one entry more than fills, so back() is valid even with no saved state.
  std::vector<Shadow> shadows{Shadow{}};  // the top is the current state's
  // Becomes cairo's source only when a path is filled, so a colour set after the path was built
  // still applies.
  Color fill{0, 0, 0, 1};
  std::vector<Color> fills;

  void fillWithShadow() {
    cairo_t* c = cr.get();
    const Shadow sh = shadows.back();
    if (sh.on()) {
      // The copy is in user space and serves twice: for the mask and for the shape itself.
      std::unique_ptr<cairo_path_t, PathFree> path(cairo_copy_path(c));
      double x0, y0, x1, y1;
      cairo_fill_extents(c, &x0, &y0, &x1, &y1);
      // The extents in device space: transform all four corners.
      double xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
      // Starting inverted lets the first corner set all four bounds; taking min and max again also
      // copes with a transform that flips an axis.
      double dx0 = 1e300, dy0 = 1e300, dx1 = -1e300, dy1 = -1e300;
      for (int i = 0; i < 4; ++i) {
        cairo_user_to_device(c, &xs[i], &ys[i]);
        dx0 = std::min(dx0, xs[i]), dx1 = std::max(dx1, xs[i]);
        dy0 = std::min(dy0, ys[i]), dy1 = std::max(dy1, ys[i]);
      }
      // With blur 8, sigma is 4 and the margin 14. The boxes are then 7, 7 and 9, which spread at
      // most 3 + 3 + 4 = 10 pixels, so the mask's edge does not cut the blur.
      const double sigma = sh.blur / 2;
      const double margin = std::ceil(3 * sigma) + 2;
      const double w = double(cairo_image_surface_get_width(surface.get()));
      const double h = double(cairo_image_surface_get_height(surface.get()));
      // Only the part that can land on the bitmap, plus the blur's reach.
      const double rx0 = std::max(std::floor(dx0 - margin), -sh.dx - margin);
      const double ry0 = std::max(std::floor(dy0 - margin), -sh.dy - margin);
      const double rx1 = std::min(std::ceil(dx1 + margin), w - sh.dx + margin);
      const double ry1 = std::min(std::ceil(dy1 + margin), h - sh.dy + margin);
      // A shadow that cannot reach the bitmap gives an empty range; it is skipped, and the shape
      // is still filled below.
      if (rx1 > rx0 && ry1 > ry0 && rx1 - rx0 < 4 * kMaxSide && ry1 - ry0 < 4 * kMaxSide) {
        const int mw = int(rx1 - rx0), mh = int(ry1 - ry0);
        Surface mask(cairo_image_surface_create(CAIRO_FORMAT_A8, mw, mh));
        if (cairo_surface_status(mask.get()) == CAIRO_STATUS_SUCCESS) {
          {
            // The inner scope destroys this context before the mask's bytes are blurred directly.
            Cairo m(cairo_create(mask.get()));
            cairo_matrix_t ctm;
            cairo_get_matrix(c, &ctm);
            // The shift is set before the transform so that it acts in device space, after the
            // user transform. Both must precede the append, because the copied path holds user
            // coordinates.
            cairo_translate(m.get(), -rx0, -ry0);
            cairo_transform(m.get(), &ctm);
            cairo_append_path(m.get(), path.get());
            cairo_set_fill_rule(m.get(), CAIRO_FILL_RULE_WINDING);
            cairo_fill(m.get());
          }
          cairo_surface_flush(mask.get());
          gaussianBlur(cairo_image_surface_get_data(mask.get()), size_t(mw), size_t(mh),
                       size_t(cairo_image_surface_get_stride(mask.get())), sigma);
          // Tells cairo that the bytes changed behind its back, as the flush above made them ready
          // for direct access.
          cairo_surface_mark_dirty(mask.get());
          cairo_save(c);
          // With the identity matrix the offset is in device pixels whatever the user transform.
          // The clip still applies, and the restore brings the transform back before the path is
          // appended again.
          cairo_identity_matrix(c);
          cairo_set_source_rgba(c, sh.color.r, sh.color.g, sh.color.b, sh.color.a);
          cairo_mask_surface(c, mask.get(), rx0 + sh.dx, ry0 + sh.dy);
          cairo_restore(c);
        }
      }
      cairo_new_path(c);
      cairo_append_path(c, path.get());
    }
    cairo_set_source_rgba(c, fill.r, fill.g, fill.b, fill.a);
    cairo_set_fill_rule(c, CAIRO_FILL_RULE_WINDING);
    cairo_fill(c);
  }
};

std::unique_ptr<BitmapContext> BitmapContext::create(uint8_t* data, size_t width, size_t height,
                                                     size_t bytesPerRow) {
  if (knob::enabled("media.draw.context")) return nullptr;
  if (!data || width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || bytesPerRow % 4 != 0 ||
      bytesPerRow < 4 * width)
    return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->surface.reset(cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, int(width), int(height),
                                                          int(bytesPerRow)));
  // cairo returns an error object, not null, when creation fails, so the status has to be asked
  // for.
  if (cairo_surface_status(impl->surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  // The memory may have been written directly before the context existed.
  cairo_surface_mark_dirty(impl->surface.get());
  impl->cr.reset(cairo_create(impl->surface.get()));
  if (cairo_status(impl->cr.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  // The constructor is private, which rules out make_unique here.
  return std::unique_ptr<BitmapContext>(new BitmapContext(std::move(impl), width, height));
}

std::unique_ptr<BitmapContext> BitmapContext::create(PixelBuffer& bgra) {
  if (bgra.pixelFormat() != kPixelFormatBGRA) return nullptr;
  return create(bgra.baseAddress(), bgra.width(), bgra.height(), bgra.bytesPerRow());
}

BitmapContext::BitmapContext(std::unique_ptr<Impl> impl, size_t width, size_t height)
    : impl_(std::move(impl)), width_(width), height_(height) {}

// The flush runs before impl_ is destroyed, while the surface still exists.
BitmapContext::~BitmapContext() { flush(); }

void BitmapContext::saveState() {
  cairo_save(impl_->cr.get());
  impl_->shadows.push_back(impl_->shadows.back());
  impl_->fills.push_back(impl_->fill);
}

// fills has one entry per save and so serves as the depth count; the bottom shadow is never
// popped.
void BitmapContext::restoreState() {
  // An unbalanced restore is ignored, as the original does.
  if (impl_->fills.empty()) return;
  cairo_restore(impl_->cr.get());
  impl_->shadows.pop_back();
  impl_->fill = impl_->fills.back();
  impl_->fills.pop_back();
}

void BitmapContext::translate(double dx, double dy) { cairo_translate(impl_->cr.get(), dx, dy); }
void BitmapContext::scale(double sx, double sy) {
  // A zero factor would make the matrix singular and put the cairo context into an error state
  // that lasts, stopping all later drawing.
  if (sx != 0 && sy != 0) cairo_scale(impl_->cr.get(), sx, sy);
}
void BitmapContext::setAntialias(bool on) {
  cairo_set_antialias(impl_->cr.get(), on ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
}

void BitmapContext::setFillColor(const Color& c) { impl_->fill = c; }

void BitmapContext::setShadow(Size offset, double blur, const Color& c) {
  // Replaces only the top entry, so restoreState() brings the outer shadow back.
  impl_->shadows.back() = Shadow{offset.width, offset.height, std::max(0.0, blur), c};
}
void BitmapContext::clearShadow() { impl_->shadows.back() = Shadow{}; }

void BitmapContext::beginPath() { cairo_new_path(impl_->cr.get()); }

void BitmapContext::addRect(const Rect& r) {
  cairo_rectangle(impl_->cr.get(), r.minX(), r.minY(), r.size.width, r.size.height);
}

void BitmapContext::addRoundedRect(const Rect& r, double radius) {
  cairo_t* c = impl_->cr.get();
  // The radius is held to half the shorter side: a 100 × 20 rectangle asked for radius 30 gets 10,
  // making its ends semicircles.
  const double rad = std::clamp(radius, 0.0, std::min(std::fabs(r.size.width), std::fabs(r.size.height)) / 2);
  if (rad <= 0) return addRect(r);
  const double x0 = r.minX(), y0 = r.minY(), x1 = r.maxX(), y1 = r.maxY();
  // Without a new sub-path, the first arc would be joined by a line to whatever point the path
  // ended on. The arcs run clockwise from the top right, and cairo adds the straight sides between
  // them.
  cairo_new_sub_path(c);
  cairo_arc(c, x1 - rad, y0 + rad, rad, -kPi / 2, 0);
  cairo_arc(c, x1 - rad, y1 - rad, rad, 0, kPi / 2);
  cairo_arc(c, x0 + rad, y1 - rad, rad, kPi / 2, kPi);
  cairo_arc(c, x0 + rad, y0 + rad, rad, kPi, 3 * kPi / 2);
  cairo_close_path(c);
}

void BitmapContext::addEllipse(const Rect& b) {
  if (b.size.width <= 0 || b.size.height <= 0) return;
  cairo_t* c = impl_->cr.get();
  // A unit circle is stretched to the bounds: 40 × 20 at (10, 10) gives centre (30, 20) and scales
  // 20 and 10. cairo_restore drops the scale but keeps the path already added. Empty bounds were
  // turned away above because their scale would be singular.
  cairo_save(c);
  cairo_translate(c, b.minX() + b.size.width / 2, b.minY() + b.size.height / 2);
  cairo_scale(c, b.size.width / 2, b.size.height / 2);
  cairo_new_sub_path(c);
  cairo_arc(c, 0, 0, 1, 0, 2 * kPi);
  cairo_close_path(c);
  cairo_restore(c);
}

void BitmapContext::fillPath() { impl_->fillWithShadow(); }

// The clip can only shrink here; widening it again takes a restoreState() to an earlier save.
void BitmapContext::clip() {
  cairo_set_fill_rule(impl_->cr.get(), CAIRO_FILL_RULE_WINDING);
  cairo_clip(impl_->cr.get());
}

void BitmapContext::fillRect(const Rect& r) {
  beginPath();
  addRect(r);
  fillPath();
}
void BitmapContext::fillRoundedRect(const Rect& r, double radius) {
  beginPath();
  addRoundedRect(r, radius);
  fillPath();
}
void BitmapContext::fillEllipse(const Rect& b) {
  beginPath();
  addEllipse(b);
  fillPath();
}
void BitmapContext::clipToRect(const Rect& r) {
  beginPath();
  addRect(r);
  clip();
}

void BitmapContext::drawLinearGradient(Point p0, const Color& c0, Point p1, const Color& c1) {
  cairo_t* c = impl_->cr.get();
  std::unique_ptr<cairo_pattern_t, PatternFree> g(cairo_pattern_create_linear(p0.x, p0.y, p1.x, p1.y));
  cairo_pattern_add_color_stop_rgba(g.get(), 0, c0.r, c0.g, c0.b, c0.a);
  cairo_pattern_add_color_stop_rgba(g.get(), 1, c1.r, c1.g, c1.b, c1.a);
  cairo_pattern_set_extend(g.get(), CAIRO_EXTEND_NONE);
  cairo_save(c);
  cairo_set_source(c, g.get());
  cairo_paint(c);
  cairo_restore(c);
}

void BitmapContext::drawImage(const Image& image, const Rect& r) {
  if (r.size.width <= 0 || r.size.height <= 0) return;
  ImageRef converted;
  const Image* img = &image;
  // cairo needs rows aligned to 4 bytes, so an odd stride forces a conversion even when the layout
  // already matches. converted keeps the new pixels alive until drawing ends.
  if (image.layout() != ImageLayout::bgraPremultiplied || image.bytesPerRow() % 4 != 0) {
    converted = convertImage(std::make_shared<const Image>(image), ImageLayout::bgraPremultiplied);
    if (!converted) return;
    img = converted.get();
  }
  // cairo only reads a source surface; the const_cast never leads to a write.
  Surface src(cairo_image_surface_create_for_data(const_cast<uint8_t*>(img->data()), CAIRO_FORMAT_ARGB32,
                                                  int(img->width()), int(img->height()), int(img->bytesPerRow())));
  if (cairo_surface_status(src.get()) != CAIRO_STATUS_SUCCESS) return;
  cairo_t* c = impl_->cr.get();
  cairo_save(c);
  cairo_translate(c, r.minX(), r.minY());
  // From here user units are image pixels: a 200 × 100 image drawn into 50 × 50 gets scales 0.25
  // and 0.5.
  cairo_scale(c, r.size.width / double(img->width()), r.size.height / double(img->height()));
  cairo_rectangle(c, 0, 0, double(img->width()), double(img->height()));
  // The paint fills the whole clip, and the padding set below would smear edge pixels over it
  // without this limit.
  cairo_clip(c);
  cairo_set_source_surface(c, src.get(), 0, 0);
  // The pattern belongs to the context and is not freed here; its settings go away with the
  // restore.
  cairo_pattern_t* p = cairo_get_source(c);
  cairo_pattern_set_filter(p, CAIRO_FILTER_BEST);
  // Pad so the picture's edge pixels are not faded into transparency.
  cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
  cairo_paint(c);
  cairo_restore(c);
  // The source memory goes away with the image: finish using it now.
  cairo_surface_finish(src.get());
}

void BitmapContext::drawText(std::string_view text, const Font& font, const Color& color, Point baseline) {
  if (text.empty()) return;
  cairo_t* c = impl_->cr.get();
  // Held to the end of the function, so the work with the font map and the release of the Pango
  // objects happen under the lock.
  std::lock_guard lock(fontMutex());
  PangoContext* context = pango_font_map_create_context(textFontMap());
  pango_cairo_update_context(c, context);
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* desc = newFontDescription(font);
  pango_layout_set_font_description(layout, desc);
  // Line breaks in the text do not start a new paragraph, so the one line drawn below holds the
  // whole text.
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_text(layout, text.data(), int(text.size()));
  cairo_save(c);
  cairo_set_source_rgba(c, color.r, color.g, color.b, color.a);
  cairo_move_to(c, baseline.x, baseline.y);
  // Showing a line, unlike showing a layout, places the baseline at the current point. The line
  // belongs to the layout, which is therefore released only afterwards.
  if (PangoLayoutLine* line = pango_layout_get_line_readonly(layout, 0)) pango_cairo_show_layout_line(c, line);
  cairo_restore(c);
  // cairo_restore does not undo the move, so the path is cleared; a path the caller was building
  // is lost too.
  cairo_new_path(c);
  pango_font_description_free(desc);
  g_object_unref(layout);
  g_object_unref(context);
}

void BitmapContext::flush() { cairo_surface_flush(impl_->surface.get()); }

std::unique_ptr<RGBABitmap> RGBABitmap::create(size_t width, size_t height) {
  if (knob::enabled("media.draw.context")) return nullptr;
  // At the largest size the pixels take 16384 × 16384 × 4 bytes, which is 1 GiB.
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return nullptr;
  return std::unique_ptr<RGBABitmap>(new RGBABitmap(width, height));
}

RGBABitmap::RGBABitmap(size_t width, size_t height) : width_(width), height_(height), pixels_(width * height * 4) {}

BitmapContext* RGBABitmap::context() {
  // The context draws straight into pixels_, so that storage must not be reallocated while it
  // lives. If creation fails, null is returned and the next call tries again.
  if (!context_) context_ = BitmapContext::create(pixels_.data(), width_, height_, width_ * 4);
  return context_.get();
}

void RGBABitmap::drawImage(const Image& image, const Rect& r) {
  if (BitmapContext* c = context()) c->drawImage(image, r);
}

ImageRef RGBABitmap::image() {
  // Pending drawing must reach pixels_ before they are read; with no context yet, there is nothing
  // to finish.
  if (context_) context_->flush();
  auto pre = Image::make(ImageLayout::bgraPremultiplied, width_, height_, pixels_, width_ * 4);
  return convertImage(pre, ImageLayout::rgbaStraight);
}

}  // namespace plat::media
