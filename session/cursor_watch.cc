#include "session/cursor_watch.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/desktop/cursor.h"
#include "platform/media/image.h"
#include "platform/media/png.h"
#include "platform/runtime/main_loop.h"
#include "stream/le.h"

namespace pelio {

namespace {

// A hot spot in points × 2, halves away from zero. The platform does not
// bound the hot spot, so NaN reads as 0 and far-off values stop at the
// field's range instead of overflowing the conversion.
int32_t doubledPoints(double pt) {
  double v = std::round(pt * 2);
  if (std::isnan(v)) return 0;
  if (v <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (v >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

// The cursor drawn into (0, 0, w, h) points of a bitmap of int(w)·2 ×
// int(h)·2 pixels, as straight RGBA. A fractional size runs a little past
// the bitmap's right and bottom edges, which crop it, as drawing into a
// bitmap of the integer size would. Nearest-pixel sampling: cursor images
// usually come at two pixels per point already, where it copies exactly.
// nullopt when there is nothing to draw: no image, an empty one, or bytes
// too few for its geometry (a blank cursor must not replace a real one).
std::optional<plat::Bytes> renderAtTwoPixelsPerPoint(const plat::desk::Cursor& cursor, double w, double h) {
  auto image = cursor.image();
  if (!image || image->width == 0 || image->height == 0 || image->bitsPerPixel != 32) return std::nullopt;
  const size_t srcW = image->width, srcH = image->height;
  if (image->bytesPerRow < srcW * 4 || image->bytes.size() < image->bytesPerRow * (srcH - 1) + srcW * 4)
    return std::nullopt;
  const size_t dstW = static_cast<size_t>(w) * 2, dstH = static_cast<size_t>(h) * 2;
  if (dstW == 0 || dstH == 0) return std::nullopt;

  plat::Bytes out(dstW * dstH * 4, 0);
  const double stepX = static_cast<double>(srcW) / (w * 2), stepY = static_cast<double>(srcH) / (h * 2);
  for (size_t y = 0; y < dstH; ++y) {
    size_t sy = static_cast<size_t>((static_cast<double>(y) + 0.5) * stepY);
    if (sy >= srcH) continue;
    const uint8_t* srcRow = image->bytes.data() + sy * image->bytesPerRow;
    uint8_t* dst = out.data() + y * dstW * 4;
    for (size_t x = 0; x < dstW; ++x) {
      size_t sx = static_cast<size_t>((static_cast<double>(x) + 0.5) * stepX);
      if (sx >= srcW) continue;
      for (int c = 0; c < 4; ++c) dst[x * 4 + c] = srcRow[sx * 4 + c];
    }
  }
  return out;
}

}  // namespace

plat::Bytes cursorMessageHeader(plat::Point hotSpotPt) {
  LE le;
  le.u16(2);
  le.i32(doubledPoints(hotSpotPt.x));
  le.i32(doubledPoints(hotSpotPt.y));
  return std::move(le.b);
}

std::shared_ptr<CursorWatch> CursorWatch::make(std::shared_ptr<StreamLink> link) {
  // The constructor is private so that every watch is shared (the timer
  // refers to it weakly); a local class of this member may call it.
  struct Made : CursorWatch {
    explicit Made(std::shared_ptr<StreamLink> l) : CursorWatch(std::move(l)) {}
  };
  return std::make_shared<Made>(std::move(link));
}

void CursorWatch::start() {
  plat::rt::mainQueue().assertCurrent();
  if (timer_) return;
  std::weak_ptr<CursorWatch> weak = weak_from_this();
  timer_ = plat::rt::TimerSource(plat::rt::mainQueue(), std::chrono::nanoseconds(0),
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::duration<double>(kPollSeconds)),
                                 std::chrono::nanoseconds(0), [weak] {
                                   if (auto watch = weak.lock()) watch->poll();
                                 });
  timer_.resume();
}

void CursorWatch::stop() {
  plat::rt::mainQueue().assertCurrent();
  timer_.cancel();
  timer_ = {};
}

void CursorWatch::poll() {
  plat::rt::mainQueue().assertCurrent();
  int32_t seed = plat::desk::cursorSeed();
  if (seed == lastSeed_) return;
  // Whatever happens below, this shape is not looked at again: a cursor that
  // cannot be sent would otherwise be rendered again every 8 ms.
  lastSeed_ = seed;

  plat::desk::Cursor cursor = plat::desk::currentCursor().value_or(plat::desk::arrowCursor());
  const double w = cursor.sizePt().width, h = cursor.sizePt().height;
  if (!(w > 0 && w <= kMaxSidePoints && h > 0 && h <= kMaxSidePoints)) return;

  auto pixels = renderAtTwoPixelsPerPoint(cursor, w, h);
  if (!pixels) return;
  const size_t pxW = static_cast<size_t>(w) * 2, pxH = static_cast<size_t>(h) * 2;
  auto image = plat::media::Image::make(plat::media::ImageLayout::rgbaStraight, pxW, pxH, std::move(*pixels));
  if (!image) return;
  auto png = plat::media::pngEncode(*image, plat::media::PngChannels::rgba);
  if (!png || png->size() > kMaxPngBytes) return;

  // A watch made without a link behaves as one on a dead link: counted, not sent.
  if (link_) link_->send(msgType, cursorMessageHeader(cursor.hotSpotPt()), std::move(*png));
  sent_.fetch_add(1, std::memory_order_release);
}

}  // namespace pelio
