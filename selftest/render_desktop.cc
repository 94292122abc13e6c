/*
 * Draws a made-up desktop into a BGRA pixel buffer and turns the pixels into a video frame.
 * renderDesktop sets the order: wallpaper, the windows listed by desktopWindows, menu bar, dock,
 * so later translucent pieces blend over earlier ones, and convertToFrame reads the pixels once
 * the drawing context is gone. drawnLines and drawWindow both place rows through lineAscent, so
 * the cut-off and the drawing agree. Nothing is kept between calls.
 */
#include "selftest/render_desktop.h"

#include <algorithm>
#include <cmath>

#include "platform/media/image_source.h"

namespace pelio {

namespace {

using plat::Point;
using plat::Rect;
using plat::Size;
using plat::media::BitmapContext;
using plat::media::Color;
using plat::media::Font;

// Rows are packed without padding, 3840 × 4 = 15360 bytes; the bitmap context and the converter
// must be given the same value.
constexpr size_t kBytesPerRow = size_t(kFrameWidth) * 4;

// The two window styles' colours.
struct WindowStyle {
  // kLight and kDark fill these by position and all six have the same type, so reordering them
  // swaps colours without a compile error.
  Color body, titleBar, title, comment, accent, plain;
};
constexpr WindowStyle kLight{{1, 1, 1, 1},         {0.93, 0.93, 0.94, 1}, {0.3, 0.3, 0.3, 1},
                             {0.1, 0.5, 0.1, 1},   {0.6, 0.1, 0.5, 1},    {0.1, 0.1, 0.1, 1}};
constexpr WindowStyle kDark{{0.12, 0.12, 0.13, 1}, {0.2, 0.2, 0.21, 1},   {0.8, 0.8, 0.8, 1},
                            {0.45, 0.75, 0.45, 1}, {0.85, 0.85, 0.85, 1}, {0.85, 0.85, 0.85, 1}};
const WindowStyle& styleOf(bool dark) { return dark ? kDark : kLight; }

constexpr Color kShadow{0, 0, 0, 0.45};
constexpr Color kButtons[3] = {{1, 0.37, 0.34, 1}, {1, 0.74, 0.18, 1}, {0.16, 0.79, 0.25, 1}};
constexpr Color kWallpaperSubstitute{0.2, 0.3, 0.5, 1};
constexpr Color kMenuBar{1, 1, 1, 0.72};
constexpr Color kMenuText{0, 0, 0, 1};
constexpr Color kDock{1, 1, 1, 0.35};

constexpr std::string_view kMenuItems = "      Finder     File     Edit     View     Go     Window     Help";
constexpr std::string_view kClock = "Wed 21 Oct  9:41";

// Lines below this distance from a window's bottom edge are not started.
constexpr double kBottomMargin = 40;

// The ascent line of line k of a window's slice: the first 90 rows below the
// window's top, each further one a line height lower.
double lineAscent(const DesktopWindow& w, size_t k) { return w.frame.minY() + 90 + double(k) * w.lineHeight; }

// Text is placed by its ascent line (the top of its tallest glyphs) in
// picture rows; the context wants the baseline one ascent below it.
void drawTextAt(BitmapContext& context, std::string_view text, const Font& font, const Color& color, double x,
                double ascentLine) {
  context.drawText(text, font, color, Point{x, ascentLine + font.ascent()});
}

DesktopWindow window(Rect frame, bool dark, std::string title, std::string fontName, double fontSize,
                     double lineHeight, size_t first, size_t end) {
  return DesktopWindow{frame, dark, std::move(title), std::move(fontName), fontSize, lineHeight, first, end};
}

// The image may reach past the picture on one axis; what falls outside the bitmap is simply not
// drawn.
void drawWallpaper(BitmapContext& context, const std::string& path) {
  const Rect all{{0, 0}, {double(kFrameWidth), double(kFrameHeight)}};
  if (auto image = plat::media::imageSourceFirstImage(path)) {
    context.drawImage(*image, coverRect(double(image->width()), double(image->height())));
    return;
  }
  context.setFillColor(kWallpaperSubstitute);
  context.fillRect(all);
}

void drawMenuBar(BitmapContext& context, const Font& bold) {
  context.setFillColor(kMenuBar);
  context.fillRect(Rect{{0, 0}, {double(kFrameWidth), 48}});
  drawTextAt(context, kMenuItems, bold, kMenuText, 20, 9);
  drawTextAt(context, kClock, bold, kMenuText, 3540, 9);
}

// Icons are 104 wide at a step of 116, which leaves gaps of 12: the first starts at 994 and the
// last ends at 994 + 116 × 15 + 104 = 2838, inside the dock's right edge at 2870.
void drawDock(BitmapContext& context) {
  context.setFillColor(kDock);
  context.fillRoundedRect(Rect{{970, 2010}, {1900, 136}}, 36);
  for (int i = 0; i < 16; ++i) {
    const double t = i / 16.0;
    const Rect icon{{994.0 + 116 * i, 2024}, {104, 104}};
    // The clip to one icon's rounded outline has to be undone before the next; clips intersect, so
    // without the restore every later icon would vanish.
    context.saveState();
    context.beginPath();
    context.addRoundedRect(icon, 24);
    context.clip();
    // With y growing downwards, maxY is the bottom edge: the gradient runs from bottom left to top
    // right. t goes from 0 to 15/16, so neighbouring icons differ in colour.
    context.drawLinearGradient(Point{icon.minX(), icon.maxY()}, Color{t, 0.5, 1 - t, 1},
                               Point{icon.maxX(), icon.minY()}, Color{1 - t, t, 0.4, 1});
    context.restoreState();
  }
}

// Rounded half away from zero, then held within the range.
uint8_t roundedByte(double v, double lo, double hi) { return uint8_t(std::clamp(std::round(v), lo, hi)); }

}  // namespace

Rect coverRect(double imageWidth, double imageHeight) {
  // The larger of the two scales leaves no uncovered strip. For 2000 × 1000 they are 1.92 and
  // 2.16; 2.16 gives 4320 × 2160 at x = −240. Both sides must be above zero, as they are divisors.
  const double s = std::max(double(kFrameWidth) / imageWidth, double(kFrameHeight) / imageHeight);
  const double w = s * imageWidth, h = s * imageHeight;
  return Rect{{(double(kFrameWidth) - w) / 2, (double(kFrameHeight) - h) / 2}, {w, h}};
}

std::vector<DesktopWindow> desktopWindows(int64_t variant, size_t lineCount) {
  // Keeps the remainders below defined when the count is 0.
  const size_t n = std::max<size_t>(lineCount, 1);
  if (variant == 0) {
    // The remainder keeps the start inside a short text: with 150 lines the terminal starts at 200
    // % 150 = 50 and ends at min(150, 110) = 110.
    const size_t term = 200 % n;
    return {window(Rect{{160, 140}, {2100, 1640}}, false, "Stream.txt", "Menlo", 24, 34, 0, std::min<size_t>(n, 60)),
            window(Rect{{2380, 380}, {1300, 1500}}, true, "zsh", "Menlo", 24, 30, term, std::min(n, term + 60))};
  }
  const size_t notes = 400 % n;
  return {window(Rect{{420, 200}, {2700, 1780}}, false, "Notes", "Helvetica", 28, 40, notes, std::min(n, notes + 50))};
}

std::vector<size_t> drawnLines(const DesktopWindow& w) {
  std::vector<size_t> lines;
  const double last = w.frame.maxY() - kBottomMargin;
  for (size_t i = w.first; i < w.end; ++i) {
    // Ascent lines only move down, so the first one too low ends the search. The editor (top 140,
    // bottom 1780) has its limit at 1740: k = 44 lies at 230 + 44 × 34 = 1726 and is kept, k = 45
    // at 1760 is not, so 45 of its 60 lines are drawn.
    if (lineAscent(w, i - w.first) > last) break;
    lines.push_back(i);
  }
  return lines;
}

Color lineColor(bool dark, size_t k, std::string_view line) {
  const WindowStyle& style = styleOf(dark);
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t start = line.find_first_not_of(kSpace);
  if (start != std::string_view::npos && line.substr(start).starts_with("//")) return style.comment;
  // k counts from the start of the slice, not of the text, so rows 3, 10, 17 and so on are
  // accented wherever the slice begins. The comment test above comes first and wins on those rows.
  if (!dark && k % 7 == 3) return style.accent;
  return style.plain;
}

void drawWindow(BitmapContext& context, const DesktopWindow& w, const std::vector<std::string>& text,
                const Font& font, const Font& titleFont) {
  const WindowStyle& style = styleOf(w.dark);
  const double x = w.frame.minX(), top = w.frame.minY();

  // The shadow is set within its own saved state, so the title bar, buttons and text do not cast
  // one. This fill also precedes the clip, which would cut off the shadow outside the outline.
  context.saveState();
  context.setShadow(Size{0, 20}, 60, kShadow);
  context.setFillColor(style.body);
  context.fillRoundedRect(w.frame, 20);
  context.restoreState();

  context.saveState();
  context.beginPath();
  context.addRoundedRect(w.frame, 20);
  // Trims the square corners of the title bar to the rounded outline and cuts long text lines at
  // the window's edge.
  context.clip();
  context.setFillColor(style.titleBar);
  context.fillRect(Rect{{x, top}, {w.frame.size.width, 64}});
  for (int b = 0; b < 3; ++b) {
    context.setFillColor(kButtons[b]);
    context.fillEllipse(Rect{{x + 28 + 40.0 * b, top + 20}, {24, 24}});
  }
  drawTextAt(context, w.title, titleFont, style.title, x + w.frame.size.width / 2 - 120, top + 18);
  const auto lines = drawnLines(w);
  for (size_t k = 0; k < lines.size(); ++k) {
    // The lines are consecutive from w.first, so k is also the row within the slice that
    // lineAscent expects. at() throws if the text is shorter than the one the window was made for.
    const std::string& line = text.at(lines[k]);
    drawTextAt(context, line, font, lineColor(w.dark, k, line), x + 30, lineAscent(w, k));
  }
  context.restoreState();
}

void convertToFrame(const uint8_t* bgra, size_t bytesPerRow, Frame& out) {
  // A frame that already has planes of the right size is reused and overwritten in full; anything
  // else is replaced first, because the loops below write without bounds checks.
  if (!hasFullSizePlanes(out)) out = Frame();
  // The formula in floating point, rounded once per byte. The capture path's
  // fixed-point converter lands one step off on values within a few
  // millionths of a half, so the desktop keeps its own.
  const size_t width = size_t(kFrameWidth);
  for (size_t i = 0; i < size_t(kFrameHeight); i += 2) {
    // One chroma row serves two picture rows and is as wide in bytes as a luma row, holding Cb and
    // Cr in turn.
    uint8_t* chroma = out.chroma.data() + (i / 2) * width;
    for (size_t j = 0; j < width; j += 2) {
      double cb = 0, cr = 0;
      for (size_t dy = 0; dy < 2; ++dy) {
        const uint8_t* px = bgra + (i + dy) * bytesPerRow + j * 4;
        uint8_t* luma = out.luma.data() + (i + dy) * width + j;
        for (size_t dx = 0; dx < 2; ++dx, px += 4) {
          const double b = px[0], g = px[1], r = px[2];
          const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
          luma[dx] = roundedByte(y * 219 / 255 + 16, 16, 235);
          // The divisors are 2 × (1 − 0.0722) and 2 × (1 − 0.2126), which bring both differences
          // to ±127.5. A pure red block has y = 54.213, giving luma 63, Cb 102 and Cr 240.
          cb += (b - y) / 1.8556;
          cr += (r - y) / 1.5748;
        }
      }
      // cb and cr are sums over four pixels; 0.25 makes them means, and rounding happens after
      // that, not per pixel.
      chroma[j] = roundedByte(0.25 * cb * 224 / 255 + 128, 16, 240);
      chroma[j + 1] = roundedByte(0.25 * cr * 224 / 255 + 128, 16, 240);
    }
  }
}

std::optional<Frame> renderDesktop(const std::string& wallpaper, const std::vector<std::string>& text,
                                   int64_t variant) {
  // A text of no lines is drawn as one empty line, so every slice has one.
  const std::vector<std::string> lines = text.empty() ? std::vector<std::string>{""} : text;
  // Declared outside the block below because the context draws into this memory and must end
  // before it is read or freed.
  std::vector<uint8_t> pixels(kBytesPerRow * size_t(kFrameHeight));
  {
    auto context = BitmapContext::create(pixels.data(), size_t(kFrameWidth), size_t(kFrameHeight), kBytesPerRow);
    if (!context) return std::nullopt;
    drawWallpaper(*context, wallpaper);
    // drawWindow uses the font it is handed and not the window's fontSize, so the sizes here must
    // match those in desktopWindows: Menlo 24, Helvetica 28.
    auto menlo = Font::create("Menlo", 24);
    auto helvetica = Font::create("Helvetica", 28);
    auto bold = Font::create("Helvetica-Bold", 26);
    if (!menlo || !helvetica || !bold) return std::nullopt;
    for (const DesktopWindow& w : desktopWindows(variant, lines.size()))
      drawWindow(*context, w, lines, w.fontName == "Menlo" ? *menlo : *helvetica, *bold);
    drawMenuBar(*context, *bold);
    drawDock(*context);
  }  // the context's end finishes all drawing into the pixels
  Frame frame;
  convertToFrame(pixels.data(), kBytesPerRow, frame);
  return frame;
}

}  // namespace pelio
