#include "platform/desktop/cursor.h"

#include <signal.h>

#include <charconv>
#include <cstring>

#include "platform/desktop/desk_knobs.h"
#include "platform/desktop/desktop_store.h"
#include "platform/desktop/surface_arena.h"

namespace plat::desk {

using namespace detail;

namespace {

// The arrow: a black outline with a white fill, 17 × 23 pt drawn at 2×.
CursorImage drawArrow() {
  constexpr uint32_t kW = 34, kH = 46;
  CursorImage img;
  img.width = kW;
  img.height = kH;
  img.bytesPerRow = kW * 4;
  img.bytes.assign(img.bytesPerRow * kH, 0);
  auto inside = [](double x, double y) {
    // Tip at (0,0); left edge straight down, right edge to (12, 17.5), tail notch.
    if (y < 0 || y > 22 || x < 0) return false;
    if (y <= 17) return x <= y * 0.72;
    return x <= 12.2 - (y - 17) * 1.8 && x <= y * 0.72;
  };
  for (uint32_t py = 0; py < kH; ++py) {
    for (uint32_t px = 0; px < kW; ++px) {
      double x = (px + 0.5) / 2.0 - 1, y = (py + 0.5) / 2.0 - 1;
      bool in = inside(x, y);
      bool core = inside(x - 0.75, y - 1.0) && inside(x + 0.75, y + 0.75);
      if (!in) continue;
      uint8_t v = core ? 255 : 0;
      uint8_t* p = &img.bytes[py * img.bytesPerRow + px * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  return img;
}

std::optional<Status> knobStatus(std::string_view name) {
  auto v = dknob::take(name);
  if (!v) return std::nullopt;
  int32_t code = kErrFailure;
  std::from_chars(v->data(), v->data() + v->size(), code);
  return code;
}

}  // namespace

std::optional<CursorImage> Cursor::image() const {
  if (auto v = dknob::take("desk.cursor.image"); v && *v == "none") return std::nullopt;
  if (!image_) return std::nullopt;
  CursorImage out = *image_;
  if (auto v = dknob::take("desk.cursor.data"); v && *v == "none") out.bytes.clear();
  if (dknob::enabled("desk.cursor.zeroWidth")) out.width = 0;
  return out;
}

int32_t cursorSeed() {
  Guard g;
  return g->cursor.seed;
}

bool setCursor(const uint8_t* rgba, uint32_t pxW, uint32_t pxH, Size sizePt, Point hotSpotPt) {
  if (rgba == nullptr || pxW == 0 || pxH == 0 || pxW > kMaxCursorPixels || pxH > kMaxCursorPixels) return false;
  if (!(sizePt.width > 0) || !(sizePt.height > 0)) return false;
  Store& store = Store::get();
  int slot = store.processSlot();
  auto publishKnob = dknob::peek("desk.cursor.publish");
  size_t bytes = size_t{pxW} * pxH * 4;
  auto publish = [&](Guard& g, uint64_t offset, uint64_t granules) {
    auto& c = g->cursor;
    freeOrRetire(g.file(), store.base(), c.imageOffset, c.imageGranules, c.imagePins);
    std::memset(c.imagePins, 0, sizeof c.imagePins);
    c.imageOffset = offset;
    c.imageGranules = granules;
    c.pxW = pxW;
    c.pxH = pxH;
    c.sizeW = sizePt.width;
    c.sizeH = sizePt.height;
    c.hotX = hotSpotPt.x;
    c.hotY = hotSpotPt.y;
    c.hasImage = 1;
    ++c.seed;
    g.touch();
  };
  // The new image goes into a buffer of its own, written without the lock
  // (up to 4 MiB); the lock is held only to take the buffer and to publish
  // it with the seed. In between, the buffer sits on the retired list pinned
  // by this process, so that a repair after another holder's death keeps it
  // (instead of handing it out again under this copy) and this process's
  // death frees it exactly once (instead of leaking it).
  uint64_t offset = 0, granules = 0;
  {
    Guard g(store);
    auto off = allocArena(g.file(), bytes, &granules);
    if (!off) return false;
    offset = *off;
    if (!holdUnpublished(g.file(), offset, granules, slot)) {
      // No process slot or no free retired entry (both rare): one hold.
      std::memcpy(store.base() + offset, rgba, bytes);
      publish(g, offset, granules);
      return true;
    }
  }
  if (publishKnob) {
    if (*publishKnob == "die") ::raise(SIGKILL);
    dknob::hangIfAsked("desk.cursor.publish", *publishKnob);
  }
  std::memcpy(store.base() + offset, rgba, bytes);
  Guard g(store);
  // Gone only when the desktop was reset meanwhile: the buffer is not ours.
  if (!takeUnpublished(g.file(), offset)) return false;
  publish(g, offset, granules);
  return true;
}

void bumpCursorSeed() {
  Guard g;
  ++g->cursor.seed;
  g.touch();
}

namespace detail {

CursorImagePin pinCursorImageLocked(Guard& g, int slot) {
  auto& c = g->cursor;
  CursorImagePin pin;
  if (!c.hasImage || c.imageOffset == 0) return pin;
  pin.width = c.pxW;
  pin.height = c.pxH;
  if (slot >= 0 && c.imagePins[slot] < 255) {
    ++c.imagePins[slot];
    pin.offset = c.imageOffset;
    pin.slot = slot;
  } else {
    const uint8_t* src = g.store().base() + c.imageOffset;
    pin.copied.assign(src, src + size_t{c.pxW} * c.pxH * 4);
  }
  return pin;
}

std::vector<uint8_t> copyPinnedCursorImage(Store& store, CursorImagePin pin) {
  if (pin.offset == 0) return std::move(pin.copied);
  const uint8_t* src = store.base() + pin.offset;
  std::vector<uint8_t> out(src, src + size_t{pin.width} * pin.height * 4);
  Guard g(store);
  auto& c = g->cursor;
  if (c.imageOffset == pin.offset) {
    if (c.imagePins[pin.slot] > 0) --c.imagePins[pin.slot];
  } else {
    unpinRetired(g.file(), store.base(), pin.offset, pin.slot);
  }
  return out;
}

}  // namespace detail

Cursor arrowCursor() { return Cursor(Size{17, 23}, Point{1, 1}, drawArrow()); }

std::optional<Cursor> currentCursor() {
  if (dknob::enabled("desk.cursor.none")) return std::nullopt;
  Store& store = Store::get();
  int slot = store.processSlot();
  CursorImagePin pin;
  Size size;
  Point hot;
  {
    Guard g(store);
    auto& c = g->cursor;
    if (!c.hasImage) return arrowCursor();
    size = Size{c.sizeW, c.sizeH};
    hot = Point{c.hotX, c.hotY};
    pin = pinCursorImageLocked(g, slot);
  }
  CursorImage img;
  img.width = pin.width;
  img.height = pin.height;
  img.bytesPerRow = size_t{pin.width} * 4;
  img.bytes = copyPinnedCursorImage(store, std::move(pin));
  return Cursor(size, hot, std::move(img));
}

std::optional<Point> pointerLocation() {
  if (dknob::enabled("desk.pointer.noEvent")) return std::nullopt;
  Guard g;
  return Point{g->cursor.x, g->cursor.y};
}

Status warpPointer(Point p) {
  if (auto code = knobStatus("desk.pointer.warp"); code && *code != 0) return *code;
  Guard g;
  auto& c = g->cursor;
  c.x = p.x;
  c.y = p.y;
  c.trail[c.trailCount % kWarpTrail][0] = p.x;
  c.trail[c.trailCount % kWarpTrail][1] = p.y;
  ++c.trailCount;
  ++c.moveCount;
  g.touch();
  return kStatusOK;
}

void movePointer(Point p) {
  Guard g;
  g->cursor.x = p.x;
  g->cursor.y = p.y;
  ++g->cursor.moveCount;
  g.touch();
}

std::vector<Point> warpTrail() {
  Guard g;
  auto& c = g->cursor;
  std::vector<Point> out;
  uint32_t n = c.trailCount < static_cast<uint32_t>(kWarpTrail) ? c.trailCount : kWarpTrail;
  for (uint32_t i = c.trailCount - n; i < c.trailCount; ++i)
    out.push_back(Point{c.trail[i % kWarpTrail][0], c.trail[i % kWarpTrail][1]});
  return out;
}

void hideCursor() {
  Guard g;
  ++g->cursor.hideCount;
  g.touch();
}

void showCursor() {
  Guard g;
  if (g->cursor.hideCount > 0) --g->cursor.hideCount;
  g.touch();
}

bool cursorVisible() {
  Guard g;
  return g->cursor.hideCount <= 0;
}

int32_t cursorHideCount() {
  Guard g;
  return g->cursor.hideCount;
}

}  // namespace plat::desk
