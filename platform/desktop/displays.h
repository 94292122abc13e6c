#pragma once

// Display services: the list of on-line displays, their identity, bounds,
// flags and modes. Unknown ids give the "nothing" answer of each query
// (0, false, empty rectangle, nullopt), never an error.
//
// Knobs:
//   desk.online=fail            onlineDisplays gives status 1001 and count 0
//   desk.modes.unreadable=<id>  allModes(<id>) gives nullopt ("all" = every id)
//   desk.mode.none=<id>         currentMode(<id>) gives nullopt ("all" = every id)

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/geometry.h"
#include "platform/desktop/desktop.h"

namespace plat::desk {

struct OnlineList {
  std::vector<DisplayId> ids;  // the first min(count, max) ids, in stored order
  uint32_t count = 0;          // ids.size()
  Status status = kStatusOK;
};

// The on-line displays in stored order, at most `max` of them; none (status
// 0) when the desktop file cannot be opened.
OnlineList onlineDisplays(uint32_t max);

// The display whose origin is (0, 0); 0 when there is none.
DisplayId mainDisplay();

// Origin and the current mode's point size, in global points; empty when the
// id is unknown or the display has no current mode.
Rect bounds(DisplayId id);

// The current mode's POINT size (as the original platform answers; HiDPI
// modes have more pixels than points). The mode's pixel size is
// currentMode()->pixelWidth. 0 for unknown ids.
uint32_t pixelsWide(DisplayId id);
uint32_t pixelsHigh(DisplayId id);

// Identity; 0 for unknown ids.
uint32_t vendorNumber(DisplayId id);
uint32_t modelNumber(DisplayId id);
uint32_t serialNumber(DisplayId id);
// The display's name ("Built-in", the virtual display's descriptor name); "" for unknown ids.
std::string displayName(DisplayId id);

bool isOnline(DisplayId id);
bool isActive(DisplayId id);
bool isAsleep(DisplayId id);
bool isBuiltin(DisplayId id);
bool isVirtual(DisplayId id);
// The display this one mirrors; 0 when none or unknown.
DisplayId mirrorOf(DisplayId id);

struct Mode {
  uint32_t pointWidth = 0;
  uint32_t pointHeight = 0;
  uint32_t pixelWidth = 0;
  uint32_t pixelHeight = 0;
  double refreshHz = 0;  // 0 is allowed ("no rate reported")
  uint32_t ioFlags = 0;
  bool usableForGUI = true;
  int32_t ioModeID = 0;  // unique within its display
  bool duplicate = false;  // a low-resolution duplicate of a HiDPI mode
  friend bool operator==(const Mode&, const Mode&) = default;
};

// The current mode; nullopt for unknown or off-line displays, or under the knob.
std::optional<Mode> currentMode(DisplayId id);

// Every mode in stored order; the low-resolution duplicates only when asked.
// nullopt for unknown displays or under the knob.
std::optional<std::vector<Mode>> allModes(DisplayId id, bool withDuplicates);

// The display's refresh grid: refreshes happen at epochTicks + k × periodTicks
// (host ticks, platform/clock). The grid lives in the desktop file, so every
// process (capture, display links, the helper) refreshes on the same ticks.
// periodTicks is 0 for a mode of 0 Hz; nullopt for unknown displays.
struct RefreshGrid {
  uint64_t epochTicks = 0;
  uint64_t periodTicks = 0;
  double hz = 0;
  // The first refresh tick strictly after `ticks` (ticks + 1 when periodTicks is 0).
  uint64_t nextAfter(uint64_t ticks) const;
};
std::optional<RefreshGrid> refreshGrid(DisplayId id);

}  // namespace plat::desk
