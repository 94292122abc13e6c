#pragma once

// The synthetic 4K desktop the bitrate and sharpen self-tests encode instead
// of a captured display: a wallpaper scaled to cover the picture (or a plain
// blue when the image cannot be read), windows full of small text, a menu
// bar with a clock and a dock of sixteen gradient icons, drawn into an sRGB
// BGRA bitmap and converted to a `Frame`.
//
//   auto lines = textLines(textFile);                  // at least one line
//   auto a = renderDesktop(wallpaperA, lines, 0);      // code editor + terminal
//   auto b = renderDesktop(wallpaperB, lines, 1);      // one notes window
//   if (!a || !b) failSelfTest(...);
//
// The window table, the window step, the cover scaling and the converter
// are exposed so each can be checked on its own.
//
// Geometry is in picture coordinates: (x, top, width, height) with row 0 at
// the top, as the bitmap context's y-down user space has it. Fonts map as
// platform/media maps them ("Menlo", "Helvetica", "Helvetica-Bold"), so
// glyph shapes differ from machine to machine; shapes and colours of the
// plain areas do not.
//
// Stateless; any thread (text drawing serialises itself on the platform's
// font lock).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/geometry.h"
#include "platform/media/bitmap_context.h"
#include "platform/media/font.h"
#include "selftest/frame.h"

namespace pelio {

// The whole desktop. `text` must hold at least one line (the window slices
// divide by its count); an empty list is drawn as one empty line. Any
// `variant` other than 0 draws the notes window. A wallpaper that is missing,
// unreadable or not an image gives the plain substitute colour. nullopt only
// when the bitmap, its memory or a font cannot be made.
std::optional<Frame> renderDesktop(const std::string& wallpaper, const std::vector<std::string>& text,
                                   int64_t variant);

// Where a wallpaper of the given size is drawn so that it covers the whole
// picture with its aspect ratio kept, centred: the overflow on one axis is
// cut off equally on both sides (1920 × 1080 → (0, 0, 3840, 2160); 3000 ×
// 3000 → (0, −840, 3840, 3840)).
plat::Rect coverRect(double imageWidth, double imageHeight);

// One window of a variant: its rounded outline, its look and the lines of
// the text it draws.
struct DesktopWindow {
  plat::Rect frame;  // x, top, width, height
  bool dark = false;
  std::string title;
  std::string fontName;  // PostScript name
  double fontSize = 0;
  double lineHeight = 0;
  // The slice of the text lines it draws from: indices first ..< end.
  size_t first = 0;
  size_t end = 0;
};

// The windows of a variant for a text of `lineCount` lines (at least 1), in
// drawing order: variant 0 the light editor "Stream.txt" and the dark
// terminal "zsh", any other the light "Notes".
std::vector<DesktopWindow> desktopWindows(int64_t variant, size_t lineCount);

// The indices of the text lines the window actually draws: its slice, cut
// before the first line whose ascent line lies more than 40 rows above the
// window's bottom.
std::vector<size_t> drawnLines(const DesktopWindow& window);

// The colour of line k of a window's slice: the comment colour for a line
// that begins with "//" once leading and trailing white space are removed;
// in a light window the accent colour when k modulo 7 is 3; else the plain
// text colour of the window's style.
plat::media::Color lineColor(bool dark, size_t k, std::string_view line);

// The window step: shadowed rounded body, then, clipped to the outline, the
// title bar, its three buttons, the centred title and the lines. `font` is
// the window's text font, `titleFont` Helvetica-Bold 26. The context's
// drawing state is as before afterwards.
void drawWindow(plat::media::BitmapContext& context, const DesktopWindow& window,
                const std::vector<std::string>& text, const plat::media::Font& font,
                const plat::media::Font& titleFont);

// The converter: an opaque 3840 × 2160 BGRA picture (alpha not read) to a
// Frame, BT.709 video range, each 2 × 2 block's chroma from the mean of its
// four pixels' colour differences (white → 235 / 128, 128; black → 16 /
// 128, 128).
void convertToFrame(const uint8_t* bgra, size_t bytesPerRow, Frame& out);

}  // namespace pelio
