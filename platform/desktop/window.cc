/*
 * Keeps the windows in the desktop file's table and moves their pictures through three buffers
 * each: front is published, back is drawn into, and the third is a spare. surface() hands out the
 * back buffer, first copying the front into it when needed, and commit() swaps it to the front and
 * picks an unpinned buffer as the new back. Pins and drawer flags, kept per process slot, stop a
 * buffer from being reused while someone still reads or writes it. The setters go through mutate,
 * which locks, finds the window and wakes waiters; the list functions copy entries out under the
 * lock.
 */
#include "platform/desktop/window.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/clock/clock.h"
#include "platform/desktop/desk_knobs.h"
#include "platform/desktop/desktop_store.h"
#include "platform/desktop/surface_arena.h"

namespace plat::desk {

using namespace detail;

namespace {

// Sums the counts of all process slots, so 0 means that no recorded reader holds this buffer.
uint32_t pinsOf(const WindowEntry& w, int buffer) {
  uint32_t n = 0;
  for (auto p : w.pins[buffer]) n += p;
  return n;
}

// Allocates all three buffers or none. The old offsets are overwritten without being freed, so a
// window that has surfaces must go through freeWindowSurfaces first.
bool allocSurfaces(DesktopFile& f, uint8_t* base, WindowEntry& w, const DisplayEntry& d) {
  double scale = displayScale(d);
  // The small subtraction absorbs floating-point noise: 200.0000000001 px stays 200 instead of
  // rounding up to 201. A tiny window still gets at least one pixel.
  uint32_t pw = static_cast<uint32_t>(std::max(1.0, std::ceil(w.w * scale - 1e-9)));
  uint32_t ph = static_cast<uint32_t>(std::max(1.0, std::ceil(w.h * scale - 1e-9)));
  if (pw > 16384 || ph > 16384) return false;
  // Rounds the row length up to a multiple of 64 bytes: 100 px take 400 bytes and get 448.
  uint64_t bpr = (uint64_t{pw} * 4 + 63) / 64 * 64;
  uint64_t granules = 0;
  uint64_t offsets[3] = {};
  for (int i = 0; i < 3; ++i) {
    auto off = allocArena(f, bpr * ph, &granules);
    if (!off) {
      // The buffers have equal sizes, so the granule count of the last success is right for the
      // earlier ones.
      for (int k = 0; k < i; ++k) freeArena(f, base, offsets[k], granules);
      return false;
    }
    offsets[i] = *off;
  }
  for (int i = 0; i < 3; ++i) w.bufOffset[i] = offsets[i];
  w.bufGranules = granules;
  w.surfW = pw;
  w.surfH = ph;
  w.bpr = bpr;
  w.front = 0;
  w.back = 1;
  w.backFresh = 1;  // all zero
  std::memset(w.pins, 0, sizeof w.pins);
  std::memset(w.drawers, 0, sizeof w.drawers);
  // Lets surface(), which copies outside the lock, notice that the buffers were replaced
  // meanwhile.
  ++w.surfaceGen;
  return true;
}

void paint(uint8_t* pixels, uint64_t bpr, uint32_t w, uint32_t h, uint32_t argb) {
  // Stored premultiplied: B, G, R, A in memory.
  uint32_t a = argb >> 24;
  // Adding 127 rounds the division to nearest: channel 255 at alpha 128 gives (32640 + 127) / 255
  // = 128.
  auto pm = [a](uint32_t c) { return (c * a + 127) / 255; };
  uint32_t px = (a << 24) | (pm((argb >> 16) & 0xff) << 16) | (pm((argb >> 8) & 0xff) << 8) | pm(argb & 0xff);
  // Steps by bpr rather than by width, and leaves the padding at the end of each row alone.
  for (uint32_t y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(pixels + y * bpr);
    std::fill(row, row + w, px);
  }
}

WindowInfo infoOf(const WindowEntry& w) {
  WindowInfo i;
  i.number = w.number;
  i.ownerPID = w.ownerPid;
  i.ownerName = fieldText(w.ownerName);
  i.display = w.display;
  i.boundsPt = Rect{{w.x, w.y}, {w.w, w.h}};
  i.layer = w.layer;
  i.alpha = w.alpha;
  i.opaque = w.opaque != 0;
  i.onScreen = w.onScreen != 0 && w.display != 0;
  i.commitCount = w.commitCount;
  i.commitTicks = w.commitTick;
  i.failedCommits = w.failedCommits;
  return i;
}

// Runs fn on the window under the desktop lock; false when there is no such window. Waiters are
// woken even if fn returns false, because it may have changed the entry before it failed. fn must
// not keep the reference, which is valid just while the lock is held.
template <typename Fn>
bool mutate(WindowNumber n, Fn fn) {
  Guard g;
  WindowEntry* w = findWindow(g.file(), n);
  if (w == nullptr) return false;
  bool ok = fn(g, *w);
  g.touch();
  return ok;
}

}  // namespace

namespace detail {

// The caller holds the lock and does the touch. Returns null for an unknown display, an empty or
// non-finite rectangle, a full window table or a full arena.
WindowEntry* createWindowLocked(DesktopFile& f, const WindowSpec& spec, Owner creator) {
  DisplayEntry* d = findDisplay(f, spec.display);
  if (d == nullptr || spec.boundsPt.size.width <= 0 || spec.boundsPt.size.height <= 0 ||
      !std::isfinite(spec.boundsPt.origin.x) || !std::isfinite(spec.boundsPt.origin.y) ||
      !std::isfinite(spec.boundsPt.size.width) || !std::isfinite(spec.boundsPt.size.height))
    return nullptr;
  WindowEntry* w = nullptr;
  for (auto& e : f.windows) {
    if (e.number == 0) {
      w = &e;
      break;
    }
  }
  if (w == nullptr) return nullptr;
  *w = WindowEntry{};
  w->ownerPid = spec.ownerPID;
  copyText(w->ownerName, spec.ownerName);
  w->creator = creator;
  w->display = spec.display;
  w->x = spec.boundsPt.origin.x;
  w->y = spec.boundsPt.origin.y;
  w->w = spec.boundsPt.size.width;
  w->h = spec.boundsPt.size.height;
  w->layer = spec.layer;
  w->alpha = std::clamp(spec.alpha, 0.0, 1.0);
  w->opaque = spec.opaque ? 1 : 0;
  w->onScreen = 1;
  // Starting at 2^40 leaves room below for orderBack, which goes under the lowest z in use.
  if (f.nextZ == 0) f.nextZ = uint64_t{1} << 40;
  w->z = f.nextZ++;
  // Buffer offsets count from the start of the file, so the address of the DesktopFile serves as
  // the base.
  if (!allocSurfaces(f, reinterpret_cast<uint8_t*>(&f), *w, *d)) {
    *w = WindowEntry{};
    return nullptr;
  }
  if (f.nextWindowNumber == 0) f.nextWindowNumber = 1;
  // Set last: a number of 0 marks a free entry, so a failure above never leaves a half-made window
  // in the table.
  w->number = f.nextWindowNumber++;
  return w;
}

// Paints the three buffers alike, so the picture is the same whichever one is in front.
void fillWindowBuffers(uint8_t* base, const WindowEntry& w, uint32_t argb) {
  for (auto off : w.bufOffset)
    if (off != 0) paint(base + off, w.bpr, w.surfW, w.surfH, argb);
}

// Takes the same route as an application's drawing: surface() for the back buffer, then commit()
// to publish it as a whole-surface change.
bool fillAndCommit(WindowNumber n, uint32_t argb) {
  auto s = surface(n);
  if (!s) return false;
  paint(s->pixels, s->bytesPerRow, s->width, s->height, argb);
  return commit(n);
}

}  // namespace detail

WindowNumber createWindow(const WindowSpec& spec) {
  Guard g;
  // A persistent window gets an empty creator instead of this process.
  Owner creator = spec.persistent ? Owner{} : selfOwner();
  WindowEntry* w = createWindowLocked(g.file(), spec, creator);
  if (w == nullptr) return 0;
  g.touch();
  return w->number;
}

WindowNumber createWindow(int32_t ownerPID, std::string_view ownerName, DisplayId display,
                          const Rect& rectPt, int32_t layer, double alpha, bool opaque) {
  WindowSpec spec;
  spec.ownerPID = ownerPID;
  spec.ownerName = ownerName;
  spec.display = display;
  spec.boundsPt = rectPt;
  spec.layer = layer;
  spec.alpha = alpha;
  spec.opaque = opaque;
  return createWindow(spec);
}

bool setBounds(WindowNumber n, const Rect& r) {
  if (r.size.width <= 0 || r.size.height <= 0 || !std::isfinite(r.origin.x) || !std::isfinite(r.origin.y) ||
      !std::isfinite(r.size.width) || !std::isfinite(r.size.height))
    return false;
  return mutate(n, [&](Guard& g, WindowEntry& w) {
    // An exact comparison: a pure move keeps the surfaces and their content, while any change of
    // size replaces them.
    bool resized = r.size.width != w.w || r.size.height != w.h;
    bool drawnInto = std::any_of(std::begin(w.drawers), std::end(w.drawers), [](uint8_t d) { return d != 0; });
    // A drawer's buffer that cannot be kept would go back to the arena under
    // its writes: the resize waits for room instead (the caller may retry).
    if (resized && drawnInto && w.bufOffset[0] != 0 && findDisplay(g.file(), w.display) != nullptr &&
        !retiredRoom(g.file()))
      return false;
    w.x = r.origin.x;
    w.y = r.origin.y;
    if (!resized) return true;
    w.w = r.size.width;
    w.h = r.size.height;
    DisplayEntry* d = findDisplay(g.file(), w.display);
    if (d == nullptr) return true;  // keeps its surface until it shows somewhere
    // Frees before allocating, so the new buffers can take over the old granules when nobody holds
    // them.
    freeWindowSurfaces(g.file(), g.store().base(), w);
    if (!allocSurfaces(g.file(), g.store().base(), w, *d)) {
      w.surfW = w.surfH = 0;
      return false;
    }
    ++w.commitCount;  // the content changed (cleared)
    // A count of 0 stands for the whole surface, as in recordDirty. The index uses the commit
    // count just incremented, so this order matters.
    w.dirty[w.commitCount % kDirtyHistory].count = 0;
    w.commitTick = g.now();
    return true;
  });
}

bool setLayer(WindowNumber n, int32_t layer) {
  return mutate(n, [&](Guard&, WindowEntry& w) {
    w.layer = layer;
    return true;
  });
}

bool setAlpha(WindowNumber n, double alpha) {
  if (!std::isfinite(alpha)) return false;
  return mutate(n, [&](Guard&, WindowEntry& w) {
    w.alpha = std::clamp(alpha, 0.0, 1.0);
    return true;
  });
}

bool orderFront(WindowNumber n) {
  return mutate(n, [&](Guard& g, WindowEntry& w) {
    // Puts the window above the others of its layer; windows() compares the layer before z.
    w.z = g->nextZ++;
    return true;
  });
}

bool orderBack(WindowNumber n) {
  return mutate(n, [&](Guard& g, WindowEntry& w) {
    // Starts from the window's own z and takes the lowest in the table, so the result lies below
    // all other windows.
    uint64_t low = w.z;
    for (auto& o : g->windows)
      if (o.number != 0) low = std::min(low, o.z);
    w.z = low - 1;
    return true;
  });
}

bool showWindow(WindowNumber n) {
  return mutate(n, [](Guard&, WindowEntry& w) {
    w.onScreen = 1;
    return true;
  });
}

bool hideWindow(WindowNumber n) {
  return mutate(n, [](Guard&, WindowEntry& w) {
    w.onScreen = 0;
    return true;
  });
}

bool destroyWindow(WindowNumber n) {
  int slot = Store::get().processSlot();
  return mutate(n, [&](Guard& g, WindowEntry& w) {
    // Must run before releaseDrawHolds, since this call creates the holds on the back buffer that
    // the next one drops for this process.
    freeWindowSurfaces(g.file(), g.store().base(), w);
    // The destroying process knows its drawing buffer is gone; other
    // drawers keep theirs until they next touch the window or die.
    releaseDrawHolds(g.file(), g.store().base(), n, slot);
    w = WindowEntry{};
    return true;
  });
}

// Returns the back buffer for drawing, holding the current picture, so a caller may redraw just a
// part. The pointer is good until this process commits, asks again or destroys the window; nullopt
// when the window is gone or has no surface.
std::optional<Surface> surface(WindowNumber n) {
  Store& store = Store::get();
  uint8_t* base = store.base();
  int slot = store.processSlot();
  // A resize during the copy below retires the buffer being filled (held
  // for this process); the next round lets go of it and starts over.
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint64_t bpr = 0, frontOff = 0, backOff = 0;
    uint32_t sw = 0, sh = 0;
    uint8_t front = 0;
    uint64_t generation = 0;
    {
      Guard g(store);
      // Asking for a drawing buffer ends the use of the previous one.
      releaseDrawHolds(g.file(), base, n, slot);
      WindowEntry* w = findWindow(g.file(), n);
      // The three buffers are allocated and freed together, so checking the first is enough.
      if (w == nullptr || w->bufOffset[0] == 0) return std::nullopt;
      bpr = w->bpr;
      sw = w->surfW;
      sh = w->surfH;
      backOff = w->bufOffset[w->back];
      generation = w->surfaceGen;
      // Marks this process as a drawer, which makes a resize retire the buffer instead of freeing
      // it under the writes.
      if (slot >= 0) w->drawers[slot] = 1;
      if (!w->backFresh) {
        front = w->front;
        frontOff = w->bufOffset[front];
        // Keeps commit() from choosing this buffer as the new back while it is copied outside the
        // lock.
        if (slot >= 0) ++w->pins[front][slot];
        // From now until the next commit, further surface() calls return the same buffer without
        // copying, so what was already drawn in it survives.
        w->backFresh = 1;
      }
    }
    // No front buffer was noted, which means the back buffer was already fresh and needs no copy.
    if (frontOff == 0) return Surface{base + backOff, static_cast<size_t>(bpr), sw, sh};
    // Outside the lock: the published buffer is pinned and never written.
    std::memcpy(base + backOff, base + frontOff, bpr * sh);
    Guard g(store);
    WindowEntry* w = findWindow(g.file(), n);
    // Decides whether the back buffer that was just filled still belongs to the window.
    bool same = w != nullptr && w->surfaceGen == generation;
    // The pin lives in one of two places: still on the window, or in the retired table if
    // freeWindowSurfaces moved the buffer there. It has to be dropped where it is now.
    if (same && w->bufOffset[front] == frontOff) {
      if (slot >= 0 && w->pins[front][slot] > 0) --w->pins[front][slot];
    } else {
      unpinRetired(g.file(), base, frontOff, slot);
    }
    if (same) return Surface{base + backOff, static_cast<size_t>(bpr), sw, sh};
    // The window was destroyed during the copy, so the hold on its old back buffer is released and
    // no retry is made.
    if (w == nullptr) {
      releaseDrawHolds(g.file(), base, n, slot);
      return std::nullopt;
    }
  }
  // Resized under every copy: give up rather than hand out a stale buffer.
  Guard g(store);
  releaseDrawHolds(g.file(), base, n, slot);
  return std::nullopt;
}

namespace {

// Stores the changed rectangles in the ring slot of the current commit, so commitCount must
// already be incremented. A count of 0 means the whole surface: it is used when no rectangles are
// given or when there are too many to store.
void recordDirty(WindowEntry& w, std::span<const RectPx> dirty) {
  auto& rec = w.dirty[w.commitCount % kDirtyHistory];
  rec.count = 0;
  if (dirty.empty() || dirty.size() > static_cast<size_t>(kMaxDirtyRects)) return;
  for (const auto& r : dirty) {
    // Clipped to the surface; an empty one is dropped.
    int32_t x0 = std::max(0, r.x), y0 = std::max(0, r.y);
    // Computed in 64 bits so that x + w cannot overflow. On a surface 100 px wide, x = -10 and w =
    // 30 become x0 = 0 and x1 = 20, a width of 20.
    int64_t x1 = std::min<int64_t>(w.surfW, int64_t{r.x} + r.w);
    int64_t y1 = std::min<int64_t>(w.surfH, int64_t{r.y} + r.h);
    if (x1 <= x0 || y1 <= y0) continue;
    auto& out = rec.rects[rec.count++];
    out[0] = x0;
    out[1] = y0;
    out[2] = static_cast<int32_t>(x1 - x0);
    out[3] = static_cast<int32_t>(y1 - y0);
  }
  if (rec.count == 0) {
    // Nothing inside the surface changed: record an empty, non-whole commit.
    rec.count = 1;
    rec.rects[0][0] = rec.rects[0][1] = rec.rects[0][2] = rec.rects[0][3] = 0;
  }
}

}  // namespace

// Publishes the back buffer and returns true, or waits up to the limit for an unpinned buffer to
// become the next back. On a timeout front and back stay as they are, so the drawing is kept and
// the caller can commit again.
bool commit(WindowNumber n, std::span<const RectPx> dirty) {
  Store& store = Store::get();
  int slot = store.processSlot();
  int64_t waitMs = kCommitWaitMs;
  if (auto k = dknob::takeInt("desk.commit.waitMs"); k && *k >= 0) waitMs = *k;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  bool first = true;
  for (;;) {
    uint32_t word = 0;
    {
      Guard g(store);
      // Checked on the first round alone: it asks whether this process drew into a buffer that was
      // replaced before this call.
      if (first && releaseDrawHolds(g.file(), store.base(), n, slot)) {
        // What this process drew went into a buffer a resize (or removal)
        // replaced: publishing the new, cleared one would report lost
        // drawing as shown. The next surface() has the new size.
        if (WindowEntry* w = findWindow(g.file(), n); w != nullptr && (slot < 0 || !w->drawers[slot])) {
          ++w->failedCommits;
          g.touch();
          return false;
        }
      }
      first = false;
      WindowEntry* w = findWindow(g.file(), n);
      if (w == nullptr || w->bufOffset[0] == 0) return false;
      // The new back buffer must be one no reader has pinned.
      int next = -1;
      for (int b = 0; b < 3; ++b) {
        if (b == w->back) continue;
        // Prefers the old front and falls back to the spare. With front 0, back 1 and spare 2, an
        // unpinned 0 is taken; if a reader holds 0, then 2 is.
        if (pinsOf(*w, b) == 0 && (next < 0 || b == w->front)) next = b;
      }
      if (next >= 0) {
        // The old back must become the front before back is overwritten.
        w->front = w->back;
        w->back = static_cast<uint8_t>(next);
        // The new back holds an older picture, so the next surface() copies the front into it
        // first.
        w->backFresh = 0;
        // Committing ends the drawing of all processes in this buffer, which is now the published
        // one.
        std::memset(w->drawers, 0, sizeof w->drawers);
        ++w->commitCount;
        w->commitTick = g.now();
        // Uses the commit count incremented above to select its slot.
        recordDirty(*w, dirty);
        g.touch();
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        // Both spares stayed pinned (two readers copying at once for the
        // whole wait): nothing is published, and the count says so.
        ++w->failedCommits;
        g.touch();
        return false;
      }
      // Read while the lock is still held: a change made after it is released alters the word, so
      // the wait below returns at once instead of missing it.
      word = std::atomic_ref<uint32_t>(g->futexWord).load(std::memory_order_acquire);
    }
    // Readers unpin without waking anyone: a short sleep, cut short by any
    // change on the desktop.
    futexWait(&store.file().futexWord, word, 200'000);
  }
}

// Copies the entries under the lock and sorts them after releasing it.
std::vector<WindowInfo> windows(bool onScreenOnly) {
  std::vector<WindowInfo> out;
  std::vector<std::pair<std::pair<int32_t, uint64_t>, WindowInfo>> sorted;
  {
    Guard g;
    for (auto& w : g->windows) {
      if (w.number == 0) continue;
      auto info = infoOf(w);
      if (onScreenOnly && !info.onScreen) continue;
      sorted.push_back({{w.layer, w.z}, std::move(info)});
    }
  }
  // Descending by layer, then by z, so the front-most window comes first: layer 3 precedes layer 0
  // whatever their z values.
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first > b.first; });
  for (auto& s : sorted) out.push_back(std::move(s.second));
  return out;
}

std::optional<WindowInfo> window(WindowNumber n) {
  Guard g;
  WindowEntry* w = findWindow(g.file(), n);
  if (w == nullptr) return std::nullopt;
  return infoOf(*w);
}

namespace {

// Splits at commas and keeps empty items in the middle: "a,,b" gives three items, while "a," gives
// just "a".
std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto c = s.find(',');
    out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

Value entryFor(const WindowInfo& w) {
  Dict d;
  d[std::string(kWindowNumberKey)] = Value(int64_t{w.number});
  d[std::string(kWindowOwnerPIDKey)] = Value(int64_t{w.ownerPID});
  // The key is left out altogether when the name is empty.
  if (!w.ownerName.empty()) d[std::string(kWindowOwnerNameKey)] = Value(w.ownerName);
  d[std::string(kWindowLayerKey)] = Value(int64_t{w.layer});
  d[std::string(kWindowBoundsKey)] = rectToDict(w.boundsPt);
  d[std::string(kWindowAlphaKey)] = Value(w.alpha);
  d[std::string(kWindowIsOnscreenKey)] = Value(w.onScreen);
  return Value(std::move(d));
}

}  // namespace

// Builds the list as a dictionary per window, then lets knobs spoil it: the whole result first,
// then single entries by window number.
std::optional<Value> windowListValue(bool onScreenOnly) {
  if (auto k = dknob::take("desk.windows")) {
    if (*k == "null") return std::nullopt;
    if (*k == "notArray") return Value(Dict{{"windows", Value("not an array")}});
  }
  auto list = windows(onScreenOnly);
  // Taken once before the loop, so one use of the knob covers the whole list.
  auto dup = dknob::takeInt("desk.windows.duplicate");
  Array out;
  for (const auto& w : list) {
    std::string prefix = "desk.window." + std::to_string(w.number);
    Value e = entryFor(w);
    // A replaced entry skips the rest of the round, so its omit and wrongKind knobs are not taken
    // and it is not duplicated.
    if (dknob::enabled(prefix + ".notDict")) {
      out.emplace_back("not a dictionary");
      continue;
    }
    if (auto omit = dknob::take(prefix + ".omit"))
      for (const auto& key : splitList(*omit)) e.asDict()->erase(key);
    if (auto wrong = dknob::take(prefix + ".wrongKind"); wrong && !wrong->empty())
      (*e.asDict())[*wrong] = Value("wrong kind");
    // Added after the edits, so a duplicate below carries the same missing or altered keys.
    out.push_back(e);
    if (dup && *dup == static_cast<int64_t>(w.number)) out.push_back(e);
  }
  return Value(std::move(out));
}

// Gives nullopt both when there is no list and when the value is not an array; callers that must
// tell these apart use windowListValue.
std::optional<Array> windowList(bool onScreenOnly) {
  auto v = windowListValue(onScreenOnly);
  if (!v || !v->asArray()) return std::nullopt;
  return *v->asArray();
}

}  // namespace plat::desk
