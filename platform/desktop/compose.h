#pragma once

// Composition of a display's picture: wallpaper, then the windows on it by
// layer and z-order with their alpha, then (when asked) the cursor. Screen
// capture, `platctl png` and tests use this one implementation.
//
// A capture keeps the SceneInfo of its last frame; leaseScene() takes the
// current one and pins the windows' published buffers, damageBetween() says
// what changed, compose() repaints only that. Nothing is copied under the
// desktop lock: the lease pins, the copy runs outside.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/core/geometry.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/window.h"

namespace plat::desk {

// A BGRA picture to paint into (premultiplied, opaque output).
struct PixelTarget {
  uint8_t* pixels = nullptr;
  size_t bytesPerRow = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct SceneWindow {
  WindowNumber number = 0;
  RectPx framePx;   // on the display, in display px
  uint32_t surfaceWidth = 0, surfaceHeight = 0;
  int32_t layer = 0;
  double alpha = 1;
  bool opaque = true;
  uint64_t commitCount = 0;
  // Dirty rects (surface px) of the last commits: recentDirty[k] belongs to
  // commit commitCount - k; an empty list means the whole surface.
  std::vector<std::vector<RectPx>> recentDirty;
};

struct SceneCursor {
  bool shown = false;  // visible and on this display
  RectPx framePx;      // where the image lands, display px
  int32_t seed = 0;
};

// What a display shows, without pixels. Copyable.
struct SceneInfo {
  DisplayId display = 0;
  bool online = false;
  Mode mode;          // current mode (pixel size = the picture's size)
  double scale = 1;   // px per pt
  Point originPt;
  uint32_t wallpaperBGRA = 0;
  std::vector<SceneWindow> windows;  // paint order: back to front
  SceneCursor cursor;
  uint64_t modeChanges = 0;  // bumps when the mode or scale changes
};

// A scene with the windows' published buffers pinned: compose() reads
// exactly the content of the commit counts in info(). Move-only; release it
// soon (it holds buffers a drawing process wants back).
class SceneLease {
 public:
  SceneLease(SceneLease&&) noexcept;
  SceneLease& operator=(SceneLease&&) noexcept;
  ~SceneLease();
  const SceneInfo& info() const { return info_; }

  // A pinned published buffer of one window (internal to composition).
  struct Pin {
    WindowNumber number = 0;
    uint32_t slot = 0;
    uint64_t generation = 0;
    const uint8_t* pixels = nullptr;
    size_t bytesPerRow = 0;
  };

 private:
  friend std::optional<SceneLease> leaseScene(DisplayId id);
  friend void compose(const SceneLease&, PixelTarget, std::span<const RectPx>, bool);
  SceneLease();
  void release();
  SceneInfo info_;
  std::vector<Pin> pins_;
  // The cursor's RGBA image (non-premultiplied), shared between leases of
  // one seed.
  std::shared_ptr<const std::vector<uint8_t>> cursorPixels_;
  uint32_t cursorWidth_ = 0;
  uint32_t cursorHeight_ = 0;
};

// nullopt for unknown or off-line displays, or a display without a mode.
std::optional<SceneLease> leaseScene(DisplayId id);

// Display-px rectangles that differ between two scenes of one display:
// window commits, moves, resizes, stacking, alpha and visibility changes,
// the cursor when withCursor; the whole picture when the mode changed.
// Empty when nothing changed.
std::vector<RectPx> damageBetween(const SceneInfo& before, const SceneInfo& after,
                                  bool withCursor);

// Paints the lease's scene into target (its size should be the mode's pixel
// size; anything else is clipped) inside `clip` (everything when empty).
void compose(const SceneLease& lease, PixelTarget target, std::span<const RectPx> clip,
             bool withCursor);

// One-shot: lease, paint everything, release. False for unknown displays or
// a target of the wrong size.
bool composeDisplay(DisplayId id, PixelTarget target, bool withCursor);

}  // namespace plat::desk
