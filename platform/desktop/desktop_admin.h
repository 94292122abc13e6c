#pragma once

// Operations of tools and tests on the shared desktop: what a person does
// with cables, the lock screen and the privacy settings. platctl is a thin
// shell over these; tests of other processes use platctl or these directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/geometry.h"
#include "platform/core/value.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/window.h"

namespace plat::desk::admin {

struct DisplaySpec {
  std::string name = "Display";
  bool builtin = false;
  uint32_t vendor = 0x10AC;
  uint32_t product = 0x4100;
  uint32_t serial = 0;
  std::optional<Point> origin;   // default: right of the rightmost display, y = 0
  std::vector<Mode> modes;       // ioModeID 0 = numbered in order
  int currentIndex = 0;          // into modes; -1 = none
  bool asleep = false;
  uint32_t wallpaperBGRA = 0;    // 0 = a colour picked from the id
};

// Parses a display description of PLAT_DESKTOP_CONFIG's form:
// {name, builtin, vendor, product, serial, origin [x, y],
//  modes [{points [w, h], pixels [w, h], hz, flags, gui, duplicate}], current, asleep}.
std::optional<DisplaySpec> displaySpecFromValue(const Value& v, std::string& error);

// 0 when the table is full.
DisplayId addDisplay(const DisplaySpec& spec);
// Off line now, or after delayMs (a timed change that happens even if the
// calling process has exited). False for unknown ids.
bool removeDisplay(DisplayId id, uint32_t delayMs = 0);
// Unplug and plug back in: a new id with the same identity, modes and origin.
DisplayId replugDisplay(DisplayId id);
bool setAsleep(DisplayId id, bool asleep);
// Makes the mode with that ioModeID current (at once, or delayMs later).
bool setCurrentMode(DisplayId id, int32_t ioModeID, uint32_t delayMs = 0);
// Sets the active flag (a display can be on line but inactive).
bool setActive(DisplayId id, bool active);
// Takes a display off line (it stays known: identity queries still answer)
// or back on line.
bool setOnline(DisplayId id, bool online);
// Mirrors `id` onto `of` (0 = stop mirroring).
bool setMirror(DisplayId id, DisplayId of);
// Moves a display without a transaction.
bool setOrigin(DisplayId id, Point origin);

// A virtual display of another (absent) process with the given identity;
// it vanishes after vanishAfterMs when given.
DisplayId addForeignVirtual(uint32_t vendor, uint32_t product, uint32_t serial,
                            std::optional<uint32_t> vanishAfterMs, std::string_view name = "Pelio");
// Removes a virtual display at once; its owner's termination handler runs.
bool terminateVirtual(DisplayId id);
// Shifts every on-line display by (dx, dy).
void displace(double dx, double dy);

// A window that stays until removed (not tied to the calling process).
WindowNumber addWindow(int32_t ownerPID, std::string_view ownerName, DisplayId display,
                       const Rect& boundsPt, int32_t layer, double alpha, bool opaque,
                       uint32_t fillBGRA);

void setSession(bool screenLocked, bool onConsole);

// Releases a hang knob: clears it.
void releaseKnob(std::string_view name);

// Rebuilds the desktop from PLAT_DESKTOP_CONFIG (or the default) in place;
// every process keeps its mapping. Virtual displays and windows of live
// processes are dropped too.
std::optional<Error> reset();

// The whole state as a value (platctl show).
Value state();

// Writes the display's current picture (with the cursor) as PNG.
std::optional<Error> writePNG(DisplayId id, const std::string& path, bool withCursor = true);

// The built-in default configuration, as JSON text. PLAT_DESKTOP_CONFIG has
// the same form:
//   {"displays": [<display as above>, ...],
//    "windows": [{"owner": NAME, "pid": P, "display": PLACE (1 = the first
//                 display of the list), "bounds": [x, y, w, h], "layer": L,
//                 "alpha": A, "opaque": B, "fill": 0xAARRGGBB as a number}],
//    "permission": B, "session": {"locked": B, "onConsole": B}}
// Configuration windows stay until removed. A bad configuration is refused
// with a text naming the entry, and no file is made.
std::string defaultConfigJSON();

}  // namespace plat::desk::admin
