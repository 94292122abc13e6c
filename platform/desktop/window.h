#pragma once

// Windows. A window sits on one display, has bounds in global points, a
// layer, an alpha and an opacity, a place in the z-order, and a pixel
// surface in the desktop file (BGRA, premultiplied, px = points × the
// display's scale when the window was made or resized), so another process
// can draw into it and every capture sees the result.
//
// A window made through createWindow belongs to the calling process: it
// vanishes when that process dies. The ownerPID shown in lists is the one
// given (test windows may use fake pids, "Window Server" included).
// Windows made with `persistent` (platctl, the default desktop) stay until
// removed.
//
// Surfaces are triple-buffered: the drawing process writes the back buffer,
// commit() publishes it; readers pin the published buffer while they copy,
// so nobody ever sees a half-drawn frame.
//
// Knobs on windowList:
//   desk.windows=null|notArray        the list is nullopt, or a non-array (then nullopt too:
//                                     windowListValue() shows the raw value)
//   desk.window.<n>.omit=<k1,k2>      those keys are missing from window n's entry
//   desk.window.<n>.wrongKind=<key>   that key holds a string
//   desk.window.<n>.notDict           the entry is a string
//   desk.windows.duplicate=<n>        window n is listed twice
//   desk.windows.shuffle              windows of other processes (than the one
//                                     making the change and the display's owner)
//                                     move by (37, 23) pt when a display is
//                                     created, removed, resized or becomes main

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/core/geometry.h"
#include "platform/core/value.h"
#include "platform/desktop/desktop.h"

namespace plat::desk {

// A rectangle in pixels of a display or a surface.
struct RectPx {
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool isEmpty() const { return w <= 0 || h <= 0; }
  friend bool operator==(const RectPx&, const RectPx&) = default;
};

struct WindowSpec {
  int32_t ownerPID = 0;
  std::string_view ownerName;
  DisplayId display = 0;
  Rect boundsPt;
  int32_t layer = 0;
  double alpha = 1.0;
  bool opaque = true;
  bool persistent = false;
};

// 0 when the display is unknown, the table is full or the surface arena is full.
WindowNumber createWindow(const WindowSpec& spec);
WindowNumber createWindow(int32_t ownerPID, std::string_view ownerName, DisplayId display,
                          const Rect& rectPt, int32_t layer, double alpha, bool opaque);

// False for unknown windows. A size change reallocates the surface (cleared).
bool setBounds(WindowNumber n, const Rect& boundsPt);
bool setLayer(WindowNumber n, int32_t layer);
bool setAlpha(WindowNumber n, double alpha);
bool orderFront(WindowNumber n);
bool orderBack(WindowNumber n);
bool showWindow(WindowNumber n);
bool hideWindow(WindowNumber n);
bool destroyWindow(WindowNumber n);

struct Surface {
  uint8_t* pixels = nullptr;
  size_t bytesPerRow = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The back buffer to draw into, valid until the next commit, resize or
// destroy of this window. It starts as a copy of the published content.
std::optional<Surface> surface(WindowNumber n);

// Publishes the back buffer: bumps the commit counter, stamps the tick and
// records the dirty rectangles (surface px; none or more than 16 = whole).
bool commit(WindowNumber n, std::span<const RectPx> dirty = {});

struct WindowInfo {
  WindowNumber number = 0;
  int32_t ownerPID = 0;
  std::string ownerName;
  DisplayId display = 0;
  Rect boundsPt;
  int32_t layer = 0;
  double alpha = 1;
  bool opaque = true;
  bool onScreen = true;
  uint64_t commitCount = 0;
  uint64_t commitTicks = 0;
};

// Plain state, front to back, without knobs.
std::vector<WindowInfo> windows(bool onScreenOnly);
std::optional<WindowInfo> window(WindowNumber n);

// Dictionary keys of windowList entries.
inline constexpr std::string_view kWindowNumberKey = "kCGWindowNumber";
inline constexpr std::string_view kWindowOwnerPIDKey = "kCGWindowOwnerPID";
inline constexpr std::string_view kWindowOwnerNameKey = "kCGWindowOwnerName";
inline constexpr std::string_view kWindowLayerKey = "kCGWindowLayer";
inline constexpr std::string_view kWindowBoundsKey = "kCGWindowBounds";
inline constexpr std::string_view kWindowAlphaKey = "kCGWindowAlpha";
inline constexpr std::string_view kWindowIsOnscreenKey = "kCGWindowIsOnscreen";

// The window server's list: an array of dictionaries front to back with the
// keys above (bounds as {X, Y, Width, Height}); nullopt under the knobs.
std::optional<Array> windowList(bool onScreenOnly);
// The same as a raw value, so tests can see "not an array" forms.
std::optional<Value> windowListValue(bool onScreenOnly);

}  // namespace plat::desk
