/*
 * Hands out runs of granules from the desktop file's arena and tracks them in a bitmap, one bit
 * per granule. A buffer that some process still uses when its owner lets go moves to the retired
 * table with its per-process pins, its granule bits stay set, and the call that clears the last
 * pin frees it. The functions take no lock themselves: the caller holds the desktop lock
 * throughout.
 */
#include "platform/desktop/surface_arena.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cstring>

namespace plat::desk::detail {

namespace {

// Granule g is bit g % 8 of byte g / 8, so granule 10 is bit 2 of byte 1.
bool used(const DesktopFile& f, uint64_t g) { return (f.granules[g / 8] >> (g % 8)) & 1; }
void mark(DesktopFile& f, uint64_t g, bool on) {
  if (on)
    f.granules[g / 8] = static_cast<uint8_t>(f.granules[g / 8] | (1u << (g % 8)));
  else
    f.granules[g / 8] = static_cast<uint8_t>(f.granules[g / 8] & ~(1u << (g % 8)));
}

}  // namespace

std::optional<uint64_t> allocArena(DesktopFile& f, uint64_t bytes, uint64_t* granules) {
  // Rounds up to whole granules: 100,000 bytes need 2 of 64 KiB. A request for 0 bytes is refused
  // below.
  uint64_t need = (bytes + kGranule - 1) / kGranule;
  if (need == 0 || need > kGranules) return std::nullopt;
  uint64_t run = 0;
  for (uint64_t g = 0; g < kGranules; ++g) {
    // A full byte is skipped at once: 7 here plus the loop's own step lands on the next byte. It
    // also ends the current run, since its granules are taken.
    if ((g % 8) == 0 && f.granules[g / 8] == 0xff) {
      run = 0;
      g += 7;
      continue;
    }
    run = used(f, g) ? 0 : run + 1;
    if (run == need) {
      // g is the last granule of the run: a run of 3 that ends at granule 9 starts at 9 + 1 - 3 =
      // 7.
      uint64_t first = g + 1 - need;
      for (uint64_t k = first; k <= g; ++k) mark(f, k, true);
      *granules = need;
      return kArenaOffset + first * kGranule;
    }
  }
  return std::nullopt;
}

void freeArena(DesktopFile& f, uint8_t* base, uint64_t offset, uint64_t granules) {
  // Also covers offset 0, which stands for "no buffer" throughout.
  if (offset < kArenaOffset || granules == 0) return;
  uint64_t first = (offset - kArenaOffset) / kGranule;
  for (uint64_t k = first; k < first + granules && k < kGranules; ++k) mark(f, k, false);
  // Returns the pages and zeroes them for the next user; the mapping stays valid.
  ::madvise(base + offset, granules * kGranule, MADV_REMOVE);
}

namespace {

bool pinned(const uint8_t (&pins)[kMaxProcesses]) {
  for (auto p : pins)
    if (p != 0) return true;
  return false;
}

// Records a buffer in the first free entry (offset 0) with a copy of its pins; false when the
// table is full, and then the buffer is still the caller's to deal with. heldFor is the window
// number for drawers' holds and 0 for other pins, which is how releaseDrawHolds tells them apart.
bool retire(DesktopFile& f, uint64_t offset, uint64_t granules, const uint8_t (&pins)[kMaxProcesses],
            uint32_t heldFor = 0) {
  for (auto& r : f.retired) {
    if (r.offset != 0) continue;
    r.offset = offset;
    r.granules = granules;
    std::memcpy(r.pins, pins, sizeof r.pins);
    r.heldFor = heldFor;
    return true;
  }
  return false;
}

}  // namespace

void freeWindowSurfaces(DesktopFile& f, uint8_t* base, WindowEntry& w) {
  // The back buffer first, so it gets a retired entry before readers' pins
  // use the last ones: a drawer's late writes would land in someone else's
  // buffer, a late reader only copies a cleared picture. Readers never pin
  // the back buffer, so its drawers are all that hold it.
  uint64_t back = w.back < 3 ? w.bufOffset[w.back] : 0;
  // Clearing the offset after a successful retire keeps the loop below from freeing the buffer
  // that was just retired.
  if (back != 0 && pinned(w.drawers) && retire(f, back, w.bufGranules, w.drawers, w.number))
    w.bufOffset[w.back] = 0;
  for (int b = 0; b < 3; ++b) {
    uint64_t off = w.bufOffset[b];
    // With no room to retire it, the buffer is freed anyway: the mapping
    // stays valid, a late reader only sees a cleared picture.
    if (off != 0 && !(pinned(w.pins[b]) && retire(f, off, w.bufGranules, w.pins[b])))
      freeArena(f, base, off, w.bufGranules);
    w.bufOffset[b] = 0;
  }
  std::memset(w.pins, 0, sizeof w.pins);
  std::memset(w.drawers, 0, sizeof w.drawers);
  w.bufGranules = 0;
}

bool retiredRoom(const DesktopFile& f) {
  for (const auto& r : f.retired)
    if (r.offset == 0) return true;
  return false;
}

bool releaseDrawHolds(DesktopFile& f, uint8_t* base, uint32_t window, int slot) {
  if (slot < 0 || slot >= kMaxProcesses || window == 0) return false;
  bool held = false;
  for (auto& r : f.retired) {
    if (r.offset == 0 || r.heldFor != window || r.pins[slot] == 0) continue;
    held = true;
    // Cleared rather than counted down, because a drawer's hold is a flag: several surface() calls
    // by one process set it to 1 once.
    r.pins[slot] = 0;
    if (!pinned(r.pins)) {
      freeArena(f, base, r.offset, r.granules);
      r = RetiredBuffer{};
    }
  }
  return held;
}

// Leaves heldFor at 0, so releaseDrawHolds passes the entry by and it waits for takeUnpublished,
// an unpin or the slot's cleanup.
bool holdUnpublished(DesktopFile& f, uint64_t offset, uint64_t granules, int slot) {
  if (slot < 0 || slot >= kMaxProcesses) return false;
  uint8_t pins[kMaxProcesses] = {};
  pins[slot] = 1;
  return retire(f, offset, granules, pins);
}

bool takeUnpublished(DesktopFile& f, uint64_t offset) {
  for (auto& r : f.retired) {
    if (r.offset != offset || offset == 0) continue;
    // Drops just the record. The granule bits stay set, so the memory now belongs to the caller.
    r = RetiredBuffer{};
    return true;
  }
  return false;
}

bool unpinRetired(DesktopFile& f, uint8_t* base, uint64_t offset, int slot) {
  if (slot < 0 || slot >= kMaxProcesses) return false;
  for (auto& r : f.retired) {
    if (r.offset != offset || offset == 0) continue;
    // Reader pins are counts: a process that pinned the buffer twice must unpin it twice before it
    // can be freed.
    if (r.pins[slot] > 0) --r.pins[slot];
    if (!pinned(r.pins)) {
      freeArena(f, base, r.offset, r.granules);
      r = RetiredBuffer{};
    }
    return true;
  }
  return false;
}

void dropRetiredPins(DesktopFile& f, uint8_t* base, int slot) {
  for (auto& r : f.retired) {
    if (r.offset == 0) continue;
    r.pins[slot] = 0;
    if (!pinned(r.pins)) {
      freeArena(f, base, r.offset, r.granules);
      r = RetiredBuffer{};
    }
  }
}

void freeOrRetire(DesktopFile& f, uint8_t* base, uint64_t offset, uint64_t granules,
                  const uint8_t (&pins)[kMaxProcesses]) {
  if (offset != 0 && !(pinned(pins) && retire(f, offset, granules, pins))) freeArena(f, base, offset, granules);
}

void rebuildArenaBitmap(DesktopFile& f) {
  // Starts from an empty bitmap and marks what is still referenced by the retired table, the
  // cursor image and the windows. A granule that none of them names becomes free.
  std::memset(f.granules, 0, sizeof f.granules);
  for (const auto& r : f.retired) {
    if (r.offset < kArenaOffset) continue;
    uint64_t first = (r.offset - kArenaOffset) / kGranule;
    for (uint64_t k = first; k < first + r.granules && k < kGranules; ++k) mark(f, k, true);
  }
  if (f.cursor.imageOffset >= kArenaOffset) {
    uint64_t first = (f.cursor.imageOffset - kArenaOffset) / kGranule;
    for (uint64_t k = first; k < first + f.cursor.imageGranules && k < kGranules; ++k) mark(f, k, true);
  }
  for (auto& w : f.windows) {
    if (w.number == 0) continue;
    for (auto off : w.bufOffset) {
      if (off < kArenaOffset) continue;
      uint64_t first = (off - kArenaOffset) / kGranule;
      for (uint64_t k = first; k < first + w.bufGranules && k < kGranules; ++k) mark(f, k, true);
    }
  }
}

}  // namespace plat::desk::detail
