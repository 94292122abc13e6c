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
// reader has pinned is retired instead and freed by its last unpin, and the
// back buffer, while handed out to drawers, is retired held for them.
void freeWindowSurfaces(DesktopFile& f, uint8_t* base, WindowEntry& w);

// Whether the retired table has a free entry.
bool retiredRoom(const DesktopFile& f);

// Lets go of the buffers that process slot `slot` was drawing into when a
// resize or removal of window `window` replaced them; true when it held one
// (so whatever it drew there is lost).
bool releaseDrawHolds(DesktopFile& f, uint8_t* base, uint32_t window, int slot);

// A buffer allocated for publication later, outside the lock: recorded as
// retired with one pin of `slot`, so a repair keeps it and the slot's death
// frees it. False when the table is full.
bool holdUnpublished(DesktopFile& f, uint64_t offset, uint64_t granules, int slot);
// Takes such a buffer back for publication; false when it is no longer held
// (the desktop was reset meanwhile).
bool takeUnpublished(DesktopFile& f, uint64_t offset);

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
