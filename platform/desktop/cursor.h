#pragma once

// The cursor and the pointer. Any process may set the cursor image (the
// motion helper stand-in does); the seed counts every set, even of the same
// image, as the window server's cursor seed does.
//
// Knobs:
//   desk.cursor.none           currentCursor gives nullopt
//   desk.cursor.image=none     the cursor's image() gives nullopt
//   desk.cursor.data=none      image() gives an image without bytes
//   desk.cursor.zeroWidth      image() gives width 0
//   desk.pointer.noEvent       pointerLocation gives nullopt
//   desk.pointer.warp=<code>   warpPointer fails with that status
//   desk.cursor.publish=die    setCursor kills its process (SIGKILL) between
//                              taking the image buffer and publishing it
//   desk.cursor.publish=hang   setCursor waits there (hang:MS, or until cleared)

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/geometry.h"
#include "platform/core/value.h"

namespace plat::desk {

// Largest cursor image side in pixels.
constexpr uint32_t kMaxCursorPixels = 1024;

struct CursorImage {
  uint32_t width = 0;   // px
  uint32_t height = 0;  // px
  size_t bytesPerRow = 0;
  uint32_t bitsPerPixel = 32;
  Bytes bytes;  // RGBA, non-premultiplied, rows of bytesPerRow
};

class Cursor {
 public:
  Cursor() = default;
  Cursor(Size sizePt, Point hotSpotPt, std::optional<CursorImage> image)
      : sizePt_(sizePt), hotSpotPt_(hotSpotPt), image_(std::move(image)) {}
  Size sizePt() const { return sizePt_; }
  Point hotSpotPt() const { return hotSpotPt_; }
  // The bitmap; nullopt under desk.cursor.image=none.
  std::optional<CursorImage> image() const;
  // The stored bitmap, without knobs (the compositor's view).
  const std::optional<CursorImage>& storedImage() const { return image_; }

 private:
  Size sizePt_;
  Point hotSpotPt_;
  std::optional<CursorImage> image_;
};

int32_t cursorSeed();

// Sets the cursor image; rgba holds pxH rows of pxW × 4 bytes. Sizes over
// kMaxCursorPixels (or zero) are refused: false, as when the surface arena
// is full (or the desktop was reset during the call). Point sizes may
// exceed 256. A process dying in the middle leaves no image and no memory
// behind.
bool setCursor(const uint8_t* rgba, uint32_t pxW, uint32_t pxH, Size sizePt, Point hotSpotPt);

// Bumps the seed without changing the image (platctl cursor bump).
void bumpCursorSeed();

std::optional<Cursor> currentCursor();

// The system's fallback: an arrow of 17 × 23 pt drawn at 2× (34 × 46 px).
Cursor arrowCursor();

// The pointer in global points; nullopt under desk.pointer.noEvent.
std::optional<Point> pointerLocation();
// Moves the pointer (recorded in the warp trail; capture sees the move).
Status warpPointer(Point p);
// Moves the pointer as the user would (no trail entry).
void movePointer(Point p);
// The last warps, oldest first (at most 256).
std::vector<Point> warpTrail();

// Counted: the cursor is shown while hides ≤ shows.
void hideCursor();
void showCursor();
bool cursorVisible();
int32_t cursorHideCount();

}  // namespace plat::desk
