/*
 * Paints a display's picture in software from desktop state shared between processes. leaseScene
 * copies the scene and pins the windows' front buffers under the desktop lock, so compose can read
 * pixels later without it; releasing the lease takes the lock again to drop the pins.
 * damageBetween compares two scene copies and yields the rectangles to repaint. Cursor pixels come
 * from a per-process cache whose mutex may be taken inside the desktop lock, but not the other way
 * round.
 */
#include "platform/desktop/compose.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/desktop/cursor.h"
#include "platform/desktop/desktop_store.h"
#include "platform/desktop/surface_arena.h"

namespace plat::desk {

using namespace detail;

namespace {

constexpr size_t kMaxDamageRects = 32;

// Edges are summed in 64 bits, as x + w can pass the int32_t range. Rectangles that only touch
// give an empty result.
RectPx intersect(const RectPx& a, const RectPx& b) {
  int64_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  int64_t x1 = std::min(int64_t{a.x} + a.w, int64_t{b.x} + b.w);
  int64_t y1 = std::min(int64_t{a.y} + a.h, int64_t{b.y} + b.h);
  if (x1 <= x0 || y1 <= y0) return RectPx{};
  return RectPx{int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};
}

// An empty operand is ignored, so a union can start from a default RectPx without that one's
// position stretching the result.
RectPx unite(const RectPx& a, const RectPx& b) {
  if (a.isEmpty()) return b;
  if (b.isEmpty()) return a;
  int64_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  int64_t x1 = std::max(int64_t{a.x} + a.w, int64_t{b.x} + b.w);
  int64_t y1 = std::max(int64_t{a.y} + a.h, int64_t{b.y} + b.h);
  return RectPx{int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};
}

// The clamp comes before the cast because converting a double outside the int32_t range is
// undefined.
int32_t toPx(double v) {
  double r = std::round(v);
  return static_cast<int32_t>(std::clamp(r, -1e9, 1e9));
}

// The cursor image of the current seed, copied once per seed per process.
// cacheMutex guards the cache.
std::mutex cacheMutex;
int32_t cachedSeed = -1;
std::shared_ptr<const std::vector<uint8_t>> cachedPixels;
uint32_t cachedW = 0, cachedH = 0;

const CursorImage& arrowImage() {
  static const auto* img = new CursorImage(*arrowCursor().storedImage());
  return *img;
}

// alpha256 runs from 0 to 256, so full strength is an exact shift by 8. Opaque white at alpha256
// 128 over black: sa is 255 * 128 >> 8 = 127, inv is 128, and each colour channel becomes 127 + 0
// = 127.
inline uint32_t blendPixel(uint32_t dst, uint32_t src, uint32_t alpha256) {
  // Premultiplied source over an opaque destination.
  uint32_t sa = ((src >> 24) * alpha256) >> 8;
  uint32_t inv = 255 - sa;
  uint32_t out = 0xFF000000u;
  for (int shift = 0; shift < 24; shift += 8) {
    uint32_t s = (((src >> shift) & 0xff) * alpha256) >> 8;
    uint32_t d = (dst >> shift) & 0xff;
    uint32_t c = s + (d * inv + 127) / 255;
    out |= std::min<uint32_t>(c, 255) << shift;
  }
  return out;
}

// Only the window's frame is cut here, so clip must already lie inside the target. A pin without
// pixels leaves the window out of the picture.
void paintWindow(const PixelTarget& t, const RectPx& clip, const SceneWindow& w, const SceneLease::Pin& pin) {
  RectPx frame{w.framePx.x, w.framePx.y, int32_t(w.surfaceWidth), int32_t(w.surfaceHeight)};
  RectPx r = intersect(frame, clip);
  if (r.isEmpty() || pin.pixels == nullptr) return;
  uint32_t alpha256 = static_cast<uint32_t>(std::lround(std::clamp(w.alpha, 0.0, 1.0) * 256));
  if (alpha256 == 0) return;
  for (int32_t y = r.y; y < r.y + r.h; ++y) {
    auto* dst = reinterpret_cast<uint32_t*>(t.pixels + size_t(y) * t.bytesPerRow) + r.x;
    auto* src = reinterpret_cast<const uint32_t*>(pin.pixels + size_t(y - frame.y) * pin.bytesPerRow) + (r.x - frame.x);
    if (w.opaque && alpha256 >= 256) {
      // An opaque window covers what is below: its pixels are the picture.
      // (Their alpha byte is copied as drawn; nothing downstream reads it.)
      std::memcpy(dst, src, size_t(r.w) * 4);
    } else if (w.opaque) {
      // An opaque window's own alpha byte is not relied on, so it is forced to 255 before
      // blendPixel reads it.
      for (int32_t x = 0; x < r.w; ++x) dst[x] = blendPixel(dst[x], src[x] | 0xFF000000u, alpha256);
    } else {
      for (int32_t x = 0; x < r.w; ++x) dst[x] = blendPixel(dst[x], src[x], alpha256);
    }
  }
}

// Scales by nearest sample, measured from the frame and not the clip, so a partial repaint picks
// the same source pixels as a full one. With a 17 pixel wide image in a 34 pixel frame, offset 5
// reads column 5 * 17 / 34 = 2.
void paintCursor(const PixelTarget& t, const RectPx& clip, const RectPx& frame, const uint8_t* rgba, uint32_t iw,
                 uint32_t ih) {
  RectPx r = intersect(frame, clip);
  if (r.isEmpty() || rgba == nullptr || iw == 0 || ih == 0) return;
  for (int32_t y = r.y; y < r.y + r.h; ++y) {
    uint32_t sy = uint32_t(int64_t(y - frame.y) * ih / frame.h);
    auto* dst = reinterpret_cast<uint32_t*>(t.pixels + size_t(y) * t.bytesPerRow);
    for (int32_t x = r.x; x < r.x + r.w; ++x) {
      uint32_t sx = uint32_t(int64_t(x - frame.x) * iw / frame.w);
      const uint8_t* p = rgba + (size_t(sy) * iw + sx) * 4;
      uint32_t a = p[3];
      if (a == 0) continue;
      // RGBA straight alpha → premultiplied BGRA.
      uint32_t src = (a << 24) | ((p[0] * a + 127) / 255 << 16) | ((p[1] * a + 127) / 255 << 8) | ((p[2] * a + 127) / 255);
      dst[x] = blendPixel(dst[x], src, 256);
    }
  }
}

void fillRect(const PixelTarget& t, const RectPx& r, uint32_t argb) {
  uint32_t px = argb | 0xFF000000u;
  for (int32_t y = r.y; y < r.y + r.h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(t.pixels + size_t(y) * t.bytesPerRow) + r.x;
    std::fill(row, row + r.w, px);
  }
}

void addDamage(std::vector<RectPx>& out, const RectPx& r, const RectPx& screen) {
  RectPx c = intersect(r, screen);
  if (!c.isEmpty()) out.push_back(c);
}

}  // namespace

SceneLease::SceneLease() = default;
SceneLease::SceneLease(SceneLease&& o) noexcept = default;
// Its own pins are given back before the other lease's are taken over; clearing o.pins_ keeps
// those from being dropped twice.
SceneLease& SceneLease::operator=(SceneLease&& o) noexcept {
  if (this != &o) {
    release();
    info_ = std::move(o.info_);
    pins_ = std::move(o.pins_);
    o.pins_.clear();
    cursorPixels_ = std::move(o.cursorPixels_);
    cursorWidth_ = o.cursorWidth_;
    cursorHeight_ = o.cursorHeight_;
  }
  return *this;
}

SceneLease::~SceneLease() { release(); }

void SceneLease::release() {
  if (pins_.empty()) return;
  Store& store = Store::get();
  int slot = store.processSlot();
  Guard g(store);
  for (const auto& p : pins_) {
    if (p.pixels == nullptr || slot < 0) continue;
    WindowEntry* w = findWindow(g.file(), p.number);
    uint64_t offset = static_cast<uint64_t>(p.pixels - store.base());
    // The window may have gone or changed its surface since the lease. Only if number, generation
    // and offset all still match is this the count the lease raised; otherwise unpinRetired is
    // given the buffer's offset.
    if (w != nullptr && w->surfaceGen == p.generation && w->bufOffset[p.slot] == offset) {
      if (w->pins[p.slot][slot] > 0) --w->pins[p.slot][slot];
    } else {
      unpinRetired(g.file(), store.base(), offset, slot);
    }
  }
  pins_.clear();
}

// Returns nullopt when the display is missing, offline or without a current mode. All scene data
// is copied under one hold of the lock, so stacking, pins and cursor belong to the same moment.
std::optional<SceneLease> leaseScene(DisplayId id) {
  Store& store = Store::get();
  int slot = store.processSlot();
  SceneLease lease;
  SceneInfo& info = lease.info_;
  bool hasImage = false;
  int32_t seed = 0;
  CursorImagePin cursorPin;
  {
    Guard g(store);
    auto& f = g.file();
    DisplayEntry* d = findDisplay(f, id);
    if (d == nullptr || !d->online || d->current < 0) return std::nullopt;
    const auto& m = d->modes[d->current];
    info.display = id;
    info.online = true;
    info.mode = Mode{m.pointW, m.pointH, m.pixelW, m.pixelH, m.hz, m.ioFlags, m.gui != 0, m.ioModeID, m.duplicate != 0};
    info.scale = displayScale(*d);
    info.originPt = Point{d->originX, d->originY};
    info.wallpaperBGRA = d->wallpaper;
    info.modeChanges = d->modeChanges;
    std::vector<std::pair<std::pair<int32_t, uint64_t>, WindowEntry*>> order;
    for (auto& w : f.windows)
      if (w.number != 0 && w.display == id && w.onScreen && w.bufOffset[0] != 0 && w.alpha > 0)
        order.push_back({{w.layer, w.z}, &w});
    // Lowest layer first, then lowest z, which is the order compose paints in.
    std::sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [key, w] : order) {
      SceneWindow sw;
      sw.number = w->number;
      sw.framePx = RectPx{toPx((w->x - d->originX) * info.scale), toPx((w->y - d->originY) * info.scale),
                          int32_t(w->surfW), int32_t(w->surfH)};
      sw.surfaceWidth = w->surfW;
      sw.surfaceHeight = w->surfH;
      sw.layer = w->layer;
      sw.alpha = w->alpha;
      sw.opaque = w->opaque != 0;
      sw.commitCount = w->commitCount;
      // Newest commit first: with commitCount 9, entry 0 comes from ring position 9 %
      // kDirtyHistory and entry 1 from 8 % kDirtyHistory. The second bound keeps a young window
      // from reading records it never wrote.
      for (int k = 0; k < kDirtyHistory && uint64_t(k) < w->commitCount; ++k) {
        const auto& rec = w->dirty[(w->commitCount - k) % kDirtyHistory];
        std::vector<RectPx> rects;
        for (uint32_t i = 0; i < rec.count && i < uint32_t(kMaxDirtyRects); ++i)
          rects.push_back(RectPx{rec.rects[i][0], rec.rects[i][1], rec.rects[i][2], rec.rects[i][3]});
        // A record whose only rect is empty is an empty commit: keep it non-whole.
        if (rec.count > 0 && rects.size() == 1 && rects[0].isEmpty()) rects[0] = RectPx{0, 0, 0, 0};
        // A record with no rectangles becomes an empty list, which damageBetween takes as the
        // whole window.
        sw.recentDirty.push_back(std::move(rects));
      }
      info.windows.push_back(std::move(sw));
      // The count is kept per process slot and stops at 255. A window that cannot be pinned still
      // gets an entry, with null pixels, because compose pairs windows[i] with pins_[i].
      if (slot >= 0 && w->pins[w->front][slot] < 255) {
        ++w->pins[w->front][slot];
        lease.pins_.push_back(SceneLease::Pin{w->number, w->front, w->surfaceGen, store.base() + w->bufOffset[w->front],
                                              static_cast<size_t>(w->bpr)});
      } else {
        lease.pins_.push_back(SceneLease::Pin{w->number, w->front, w->surfaceGen, nullptr, 0});
      }
    }
    const auto& c = f.cursor;
    Rect displayPt{{d->originX, d->originY}, {double(m.pointW), double(m.pointH)}};
    bool inside = c.x >= displayPt.minX() && c.x < displayPt.maxX() && c.y >= displayPt.minY() && c.y < displayPt.maxY();
    hasImage = c.hasImage != 0;
    seed = c.seed;
    // Without a stored image the arrow's size and hot spot apply. At scale 2, a cursor at x 100 on
    // a display with origin 0 then starts at pixel (100 - 1) * 2 = 198.
    double sw = hasImage ? c.sizeW : 17, sh = hasImage ? c.sizeH : 23;
    double hx = hasImage ? c.hotX : 1, hy = hasImage ? c.hotY : 1;
    info.cursor.shown = inside && c.hideCount <= 0;
    info.cursor.seed = c.seed;
    info.cursor.framePx = RectPx{toPx((c.x - hx - d->originX) * info.scale), toPx((c.y - hy - d->originY) * info.scale),
                                 std::max(1, toPx(sw * info.scale)), std::max(1, toPx(sh * info.scale))};
    if (hasImage) {
      // The image is pinned only if the cache lacks this seed; otherwise cursorPin keeps its
      // default and nothing is copied below.
      std::lock_guard lk(cacheMutex);
      if (cachedSeed != seed || !cachedPixels) cursorPin = pinCursorImageLocked(g, slot);
    }
  }
  if (hasImage) {
    // A new image is copied after the desktop lock is released, and without
    // cacheMutex (copying ends by taking the desktop lock to unpin).
    std::shared_ptr<const std::vector<uint8_t>> fresh;
    uint32_t w = cursorPin.width, h = cursorPin.height;
    if (cursorPin.offset != 0 || !cursorPin.copied.empty()) {
      auto pixels = copyPinnedCursorImage(store, std::move(cursorPin));
      // paintCursor indexes by width and height without a bounds check, so a copy of any other
      // size is dropped.
      if (pixels.size() == size_t{w} * h * 4) fresh = std::make_shared<std::vector<uint8_t>>(std::move(pixels));
    }
    std::lock_guard lk(cacheMutex);
    if (fresh) {
      lease.cursorPixels_ = fresh;
      lease.cursorWidth_ = w;
      lease.cursorHeight_ = h;
      // Seeds only grow: a slower copy of an older image never replaces a newer one.
      if (seed > cachedSeed) {
        cachedPixels = std::move(fresh);
        cachedW = w;
        cachedH = h;
        cachedSeed = seed;
      }
    } else {
      // Reached when the cache already had the seed or the copy gave nothing. The cache may be
      // empty; compose then draws no cursor.
      lease.cursorPixels_ = cachedPixels;
      lease.cursorWidth_ = cachedW;
      lease.cursorHeight_ = cachedH;
    }
  }
  if (!hasImage) {
    const CursorImage& a = arrowImage();
    static const auto* arrowPixels = new std::shared_ptr<const std::vector<uint8_t>>(
        std::make_shared<std::vector<uint8_t>>(a.bytes));
    lease.cursorPixels_ = *arrowPixels;
    lease.cursorWidth_ = a.width;
    lease.cursorHeight_ = a.height;
  }
  return lease;
}

// a is the earlier scene, b the later one. The rectangles may overlap. An empty result means no
// damage, but compose reads an empty clip as the whole picture, so callers must tell the two
// apart.
std::vector<RectPx> damageBetween(const SceneInfo& a, const SceneInfo& b, bool withCursor) {
  RectPx screen{0, 0, int32_t(b.mode.pixelWidth), int32_t(b.mode.pixelHeight)};
  std::vector<RectPx> out;
  if (a.display != b.display || a.online != b.online || a.mode.pixelWidth != b.mode.pixelWidth ||
      a.mode.pixelHeight != b.mode.pixelHeight || a.scale != b.scale || a.modeChanges != b.modeChanges ||
      a.wallpaperBGRA != b.wallpaperBGRA) {
    if (!screen.isEmpty()) out.push_back(screen);
    return out;
  }
  std::map<WindowNumber, size_t> before, after;
  for (size_t i = 0; i < a.windows.size(); ++i) before[a.windows[i].number] = i;
  for (size_t i = 0; i < b.windows.size(); ++i) after[b.windows[i].number] = i;
  auto whole = [](const SceneWindow& w) {
    return RectPx{w.framePx.x, w.framePx.y, int32_t(w.surfaceWidth), int32_t(w.surfaceHeight)};
  };
  // Stacking: the common windows in the same relative order?
  std::vector<WindowNumber> orderA, orderB;
  for (auto& w : a.windows)
    if (after.count(w.number)) orderA.push_back(w.number);
  for (auto& w : b.windows)
    if (before.count(w.number)) orderB.push_back(w.number);
  // Opening or closing a window is not restacking: going from 1, 2, 3 to 1, 3 leaves 1, 3 on both
  // sides.
  bool restacked = orderA != orderB;
  for (const auto& w : a.windows)
    if (!after.count(w.number)) addDamage(out, whole(w), screen);
  for (const auto& w : b.windows) {
    auto it = before.find(w.number);
    if (it == before.end()) {
      addDamage(out, whole(w), screen);
      continue;
    }
    const SceneWindow& o = a.windows[it->second];
    if (restacked || o.framePx != w.framePx || o.surfaceWidth != w.surfaceWidth || o.surfaceHeight != w.surfaceHeight ||
        o.alpha != w.alpha || o.opaque != w.opaque || o.layer != w.layer) {
      // The old frame is needed to uncover what lay beneath, the new one to draw the window.
      addDamage(out, whole(o), screen);
      addDamage(out, whole(w), screen);
      continue;
    }
    if (o.commitCount == w.commitCount) continue;
    uint64_t k = w.commitCount - o.commitCount;
    // From commit 7 to 9, k is 2 and recentDirty[0] and [1] hold the changes. A counter that went
    // back or a k beyond the kept history leaves the changes unknown, so the whole window is
    // repainted.
    if (w.commitCount < o.commitCount || k > w.recentDirty.size()) {
      addDamage(out, whole(w), screen);
      continue;
    }
    for (uint64_t i = 0; i < k; ++i) {
      const auto& rects = w.recentDirty[i];
      if (rects.empty()) {
        addDamage(out, whole(w), screen);
        break;
      }
      for (const auto& r : rects) {
        if (r.isEmpty()) continue;
        RectPx moved{w.framePx.x + r.x, w.framePx.y + r.y, r.w, r.h};
        addDamage(out, intersect(moved, whole(w)), screen);
      }
    }
  }
  if (withCursor && (a.cursor.shown != b.cursor.shown || a.cursor.framePx != b.cursor.framePx ||
                     a.cursor.seed != b.cursor.seed)) {
    if (a.cursor.shown) addDamage(out, a.cursor.framePx, screen);
    if (b.cursor.shown) addDamage(out, b.cursor.framePx, screen);
  }
  // Keeps the list short at the price of repainting unchanged pixels between the rectangles.
  if (out.size() > kMaxDamageRects) {
    RectPx all;
    for (const auto& r : out) all = unite(all, r);
    out.assign(1, all);
  }
  return out;
}

// The lease must keep its pins throughout the call, as windows are read straight from the pinned
// buffers. Each region is rebuilt from the wallpaper up, so overlapping regions do not blend a
// window twice.
void compose(const SceneLease& lease, PixelTarget target, std::span<const RectPx> clip, bool withCursor) {
  const SceneInfo& info = lease.info();
  if (target.pixels == nullptr) return;
  // Cutting regions to both target and mode lets the paint functions write without checking
  // bounds.
  RectPx bounds{0, 0, int32_t(std::min(target.width, info.mode.pixelWidth)),
                int32_t(std::min(target.height, info.mode.pixelHeight))};
  std::vector<RectPx> regions;
  if (clip.empty())
    regions.push_back(bounds);
  else
    for (const auto& r : clip) regions.push_back(intersect(r, bounds));
  for (const auto& region : regions) {
    if (region.isEmpty()) continue;
    fillRect(target, region, info.wallpaperBGRA);
    for (size_t i = 0; i < info.windows.size(); ++i) paintWindow(target, region, info.windows[i], lease.pins_[i]);
    if (withCursor && info.cursor.shown && lease.cursorPixels_)
      paintCursor(target, region, info.cursor.framePx, lease.cursorPixels_->data(), lease.cursorWidth_,
                  lease.cursorHeight_);
  }
}

bool composeDisplay(DisplayId id, PixelTarget target, bool withCursor) {
  auto lease = leaseScene(id);
  if (!lease) return false;
  // Where compose would clip a target of another size, this call demands an exact match with the
  // mode.
  if (target.width != lease->info().mode.pixelWidth || target.height != lease->info().mode.pixelHeight ||
      target.bytesPerRow < size_t(target.width) * 4 || target.pixels == nullptr)
    return false;
  compose(*lease, target, {}, withCursor);
  return true;
}

}  // namespace plat::desk
