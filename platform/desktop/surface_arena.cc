#include "platform/desktop/surface_arena.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cstring>

namespace plat::desk::detail {

namespace {

bool used(const DesktopFile& f, uint64_t g) { return (f.granules[g / 8] >> (g % 8)) & 1; }
void mark(DesktopFile& f, uint64_t g, bool on) {
  if (on)
    f.granules[g / 8] = static_cast<uint8_t>(f.granules[g / 8] | (1u << (g % 8)));
  else
    f.granules[g / 8] = static_cast<uint8_t>(f.granules[g / 8] & ~(1u << (g % 8)));
}

}  // namespace

std::optional<uint64_t> allocArena(DesktopFile& f, uint64_t bytes, uint64_t* granules) {
  uint64_t need = (bytes + kGranule - 1) / kGranule;
  if (need == 0 || need > kGranules) return std::nullopt;
  uint64_t run = 0;
  for (uint64_t g = 0; g < kGranules; ++g) {
    if ((g % 8) == 0 && f.granules[g / 8] == 0xff) {
      run = 0;
      g += 7;
      continue;
    }
    run = used(f, g) ? 0 : run + 1;
    if (run == need) {
      uint64_t first = g + 1 - need;
      for (uint64_t k = first; k <= g; ++k) mark(f, k, true);
      *granules = need;
      return kArenaOffset + first * kGranule;
    }
  }
  return std::nullopt;
}

void freeArena(DesktopFile& f, uint8_t* base, uint64_t offset, uint64_t granules) {
  if (offset < kArenaOffset || granules == 0) return;
  uint64_t first = (offset - kArenaOffset) / kGranule;
  for (uint64_t k = first; k < first + granules && k < kGranules; ++k) mark(f, k, false);
  // Returns the pages and zeroes them for the next user; the mapping stays valid.
  ::madvise(base + offset, granules * kGranule, MADV_REMOVE);
}

void freeWindowSurfaces(DesktopFile& f, uint8_t* base, WindowEntry& w) {
  for (auto& off : w.bufOffset) {
    if (off != 0) freeArena(f, base, off, w.bufGranules);
    off = 0;
  }
  w.bufGranules = 0;
}

void rebuildArenaBitmap(DesktopFile& f) {
  std::memset(f.granules, 0, sizeof f.granules);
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
