#pragma once

// The agent's common vocabulary for displays: JSON-ready descriptions of a
// display and its modes, read from the window server at the call (nothing
// cached), and the layout of the desktop that the display self-tests compare
// before and after their work.
//
// Threads: any (each call reads the desktop afresh).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/value.h"
#include "platform/desktop/displays.h"

namespace pelio {

// {"w", "h", "pw", "ph", "hz", "flags", "gui", "id"}.
plat::Dict modeJSON(const plat::desk::Mode& mode);

// Every mode of the display with the low-resolution duplicates of HiDPI
// modes, in the window server's order; empty when they cannot be read.
std::vector<plat::desk::Mode> allModes(uint32_t displayID);

// {"id", "vendor", "model", "serial", "online", "bounds", "pixelsWide",
// "pixelsHigh", "mirrorOf", "asleep", ["current"], "modes"}; any id, also
// one no longer on line.
plat::Dict displayJSON(uint32_t displayID);

// One compact sorted-key JSON text per on-line display (identity, bounds,
// main, pixel size; no id), sorted: equal exactly when the same displays sit
// at the same places in the same sizes with the same main display.
std::vector<std::string> displayLayout();

}  // namespace pelio
