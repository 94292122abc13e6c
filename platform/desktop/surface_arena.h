#pragma once

// The surface arena of the desktop file: a sparse region handed out in
// 64 KiB granules, first fit, under the desktop lock. Freed ranges are
// punched out of the file so the memory goes back to the system.

#include <cstdint>
#include <optional>

#include "platform/desktop/desktop_file.h"

namespace plat::desk::detail {

// The file offset of `bytes` of fresh (zero) arena memory; nullopt when full.
std::optional<uint64_t> allocArena(DesktopFile& f, uint64_t bytes, uint64_t* granules);
void freeArena(DesktopFile& f, uint8_t* base, uint64_t offset, uint64_t granules);

// Frees all three buffers of a window and forgets them; a buffer that a
// reader has pinned is retired instead and freed by its last unpin.
void freeWindowSurfaces(DesktopFile& f, uint8_t* base, WindowEntry& w);

// Frees a buffer, or retires it while any of `pins` (per process slot) holds it.
void freeOrRetire(DesktopFile& f, uint8_t* base, uint64_t offset, uint64_t granules,
                  const uint8_t (&pins)[kMaxProcesses]);

// Drops one pin of process slot `slot` on a retired buffer; false when no
// retired buffer starts at that offset.
bool unpinRetired(DesktopFile& f, uint8_t* base, uint64_t offset, int slot);
// Drops every pin of a dead process slot on retired buffers.
void dropRetiredPins(DesktopFile& f, uint8_t* base, int slot);

// Recomputes the bitmap from the windows and the cursor (after a lock holder died mid-change).
void rebuildArenaBitmap(DesktopFile& f);

}  // namespace plat::desk::detail
