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
// Any process may resize or remove a window while another draws into it.
// The buffer handed out by surface() stays that process's memory until its
// next surface() or commit() of that window, or its death: a resize or a
// removal retires it rather than freeing it, so late writes land nowhere
// anyone else uses or sees. (A reset of the whole desktop frees everything.)
//
// Threads: any thread; each call takes the desktop lock briefly. commit()
// may wait up to kCommitWaitMs (10 ms) outside the lock for a reader to
// finish a copy.
//
// Knobs on windowList:
//   desk.windows=null|notArray        the list is nullopt, or a non-array (then nullopt too:
//                                     windowListValue() shows the raw value)
//   desk.window.<n>.omit=<k1,k2>      those keys are missing from window n's entry
//   desk.window.<n>.wrongKind=<key>   that key holds a string
//   desk.window.<n>.notDict           the entry is a string
//   desk.windows.duplicate=<n>        window n is listed twice
//   desk.commit.waitMs=<ms>           commit() waits that long for a spare buffer
//                                     instead of 10 ms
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

// False for unknown windows. A size change reallocates the surface (cleared);
// setBounds refuses it (false, nothing changed) only when another buffer
// being drawn into would have to be kept and the desktop's table of kept
// buffers (256) is full.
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

// The back buffer to draw into, valid for drawing until the next commit,
// resize or destroy of this window. It starts as a copy of the published
// content. After a resize or destroy by anyone the memory stays this
// process's (unseen) until its next surface() or commit() of the window.
// nullopt for unknown windows (and when resized under every copy attempt).
std::optional<Surface> surface(WindowNumber n);

// Publishes the back buffer: bumps the commit counter, stamps the tick and
// records the dirty rectangles (surface px; none or more than 16 = whole).
// False, publishing nothing, for an unknown window and in two cases counted
// in WindowInfo::failedCommits:
//  - the buffer this process drew into was replaced by a resize since
//    surface() handed it out: the drawing is lost, and not reported as
//    shown with a cleared frame; the next surface() has the new size;
//  - readers kept both spare buffers pinned (two captures copying at once)
//    for the whole wait of kCommitWaitMs; the back buffer keeps the drawing,
//    so a retried commit may publish it.
bool commit(WindowNumber n, std::span<const RectPx> dirty = {});

// How long commit() waits for a spare buffer. Readers pin one only for a
// copy (a few milliseconds even for a 4K surface on a busy machine), and a
// drawing process at 60 Hz has about 16 ms a frame.
inline constexpr int64_t kCommitWaitMs = 10;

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
  // Commits of this window that published nothing (see commit()), by any process.
  uint64_t failedCommits = 0;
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
