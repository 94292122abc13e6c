// The synthetic desktop: the BGRA → BT.709 video-range 4:2:0 converter, the
// cover scaling of wallpapers, the text slices of the window table and the
// line colours, and the plain areas of rendered desktops (wallpaper, menu
// bar, window bodies, title bars and their buttons, dock and icons). Glyphs
// depend on the fonts a machine has, so no check looks at text pixels.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "selftest/render_desktop.h"
#include "tests/selftest/desktop/desktop_colours.h"
#include "tests/selftest/desktop/desktop_fixtures.h"
#include "tests/support/test_env.h"

namespace pelio::test {
namespace {

constexpr size_t kRow = size_t(kFrameWidth) * 4;

// ---- Converter ----

struct BGR {
  uint8_t b, g, r;
};
constexpr BGR kWhite{255, 255, 255}, kBlack{0, 0, 0}, kGrey{128, 128, 128}, kRed{0, 0, 255}, kBlue{255, 0, 0};

struct ConverterCase {
  const char* name;
  BGR px[4];  // (i, j), (i, j + 1), (i + 1, j), (i + 1, j + 1)
  uint8_t luma[4];
  uint8_t cb, cr;
};

const ConverterCase kConverterCases[] = {
    {"white", {kWhite, kWhite, kWhite, kWhite}, {235, 235, 235, 235}, 128, 128},
    {"black", {kBlack, kBlack, kBlack, kBlack}, {16, 16, 16, 16}, 128, 128},
    {"left half white", {kWhite, kBlack, kWhite, kBlack}, {235, 16, 235, 16}, 128, 128},
    {"top half white", {kWhite, kWhite, kBlack, kBlack}, {235, 235, 16, 16}, 128, 128},
    {"mid grey", {kGrey, kGrey, kGrey, kGrey}, {126, 126, 126, 126}, 128, 128},
    {"red", {kRed, kRed, kRed, kRed}, {63, 63, 63, 63}, 102, 240},
    // The block's chroma is the mean of its four pixels' differences.
    {"red over blue", {kRed, kRed, kBlue, kBlue}, {63, 63, 32, 32}, 171, 179},
    {"red and blue crossed", {kRed, kBlue, kBlue, kRed}, {63, 32, 32, 63}, 171, 179},
    // Values a few millionths beside a half, where a fixed-point converter
    // rounds the other way: luma 29.500019, Cr 124.499997, Cb 171.499963.
    {"luma just above a half", {{188, 3, 0}, {188, 3, 0}, {188, 3, 0}, {188, 3, 0}}, {30, 30, 30, 30}, 210, 119},
    {"Cr just below a half", {{77, 1, 0}, {77, 1, 0}, {77, 1, 0}, {77, 1, 0}}, {21, 21, 21, 21}, 161, 124},
    {"Cb just below a half", {{153, 70, 0}, {153, 70, 0}, {153, 70, 0}, {153, 70, 0}}, {68, 68, 68, 68}, 171, 94},
};

TEST(DesktopConverter, BlocksOfTheTable) {
  // Case c fills the block at rows 2c, 2c + 1 and columns 4c, 4c + 1, so
  // neither rows nor columns are shared between cases.
  std::vector<uint8_t> bgra(kRow * size_t(kFrameHeight), 0);
  auto put = [&](size_t row, size_t col, BGR p) {
    uint8_t* px = bgra.data() + row * kRow + col * 4;
    px[0] = p.b, px[1] = p.g, px[2] = p.r, px[3] = 255;
  };
  const size_t n = std::size(kConverterCases);
  for (size_t c = 0; c < n; ++c) {
    const auto& k = kConverterCases[c];
    put(2 * c, 4 * c, k.px[0]);
    put(2 * c, 4 * c + 1, k.px[1]);
    put(2 * c + 1, 4 * c, k.px[2]);
    put(2 * c + 1, 4 * c + 1, k.px[3]);
  }
  Frame f;
  std::memset(f.luma.data(), 0, f.luma.size());  // every byte must be written
  convertToFrame(bgra.data(), kRow, f);
  for (size_t c = 0; c < n; ++c) {
    const auto& k = kConverterCases[c];
    SCOPED_TRACE(k.name);
    EXPECT_EQ(f.lumaRow(2 * c)[4 * c], k.luma[0]);
    EXPECT_EQ(f.lumaRow(2 * c)[4 * c + 1], k.luma[1]);
    EXPECT_EQ(f.lumaRow(2 * c + 1)[4 * c], k.luma[2]);
    EXPECT_EQ(f.lumaRow(2 * c + 1)[4 * c + 1], k.luma[3]);
    EXPECT_EQ(f.chromaRow(c)[4 * c], k.cb);
    EXPECT_EQ(f.chromaRow(c)[4 * c + 1], k.cr);
  }
  // Black everywhere else, down to the last pixel.
  EXPECT_EQ(f.lumaRow(kFrameHeight - 1)[kFrameWidth - 1], 16);
  EXPECT_EQ(f.chromaRow(kFrameHeight / 2 - 1)[kFrameWidth - 2], 128);
}

TEST(DesktopConverter, ReadsRowsWithTheirOwnLength) {
  // Rows longer than the picture: the padding holds white that must not show.
  const size_t row = kRow + 64;
  std::vector<uint8_t> bgra(row * size_t(kFrameHeight), 0);
  for (size_t r = 0; r < size_t(kFrameHeight); ++r) std::memset(bgra.data() + r * row + kRow, 255, 64);
  Frame f;
  convertToFrame(bgra.data(), row, f);
  EXPECT_EQ(f.lumaRow(1)[0], 16);
  EXPECT_EQ(f.lumaRow(kFrameHeight - 1)[0], 16);
}

// ---- Cover scaling ----

struct CoverCase {
  double w, h;
  plat::Rect expected;
};

TEST(DesktopWallpaper, CoverScaling) {
  const CoverCase cases[] = {
      {1920, 1080, {{0, 0}, {3840, 2160}}},       // scale 2 exactly
      {3840, 2160, {{0, 0}, {3840, 2160}}},       // as it is
      {3000, 3000, {{0, -840}, {3840, 3840}}},    // 1.28: 840 rows cut at the top and at the bottom
      {1000, 2000, {{0, -2760}, {3840, 7680}}},   // tall: width decides
      {7680, 2160, {{-1920, 0}, {7680, 2160}}},   // wide: height decides, columns cut equally
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    const plat::Rect r = coverRect(c.w, c.h);
    EXPECT_DOUBLE_EQ(r.origin.x, c.expected.origin.x);
    EXPECT_DOUBLE_EQ(r.origin.y, c.expected.origin.y);
    EXPECT_DOUBLE_EQ(r.size.width, c.expected.size.width);
    EXPECT_DOUBLE_EQ(r.size.height, c.expected.size.height);
  }
}

// ---- Text slices and colours ----

struct Drawn {
  size_t count, first, last;
};
struct SliceCase {
  size_t lines;
  Drawn editor, terminal, notes;
};

Drawn drawn(const DesktopWindow& w) {
  const auto lines = drawnLines(w);
  return lines.empty() ? Drawn{0, 0, 0} : Drawn{lines.size(), lines.front(), lines.back()};
}

void expectDrawn(const char* what, const DesktopWindow& w, Drawn expected) {
  SCOPED_TRACE(what);
  const Drawn got = drawn(w);
  EXPECT_EQ(got.count, expected.count);
  EXPECT_EQ(got.first, expected.first);
  EXPECT_EQ(got.last, expected.last);
  // The lines drawn are consecutive.
  EXPECT_EQ(got.last - got.first + 1, got.count);
}

TEST(DesktopWindows, TextSlices) {
  const SliceCase cases[] = {
      // One line: every slice is that line (200 mod 1 = 400 mod 1 = 0).
      {1, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}},
      // 30 lines: all in the editor, 20..29 in the terminal, 10..29 in the notes.
      {30, {30, 0, 29}, {10, 20, 29}, {20, 10, 29}},
      // 500 lines: the windows' heights cut the slices at 45, 46 and 42 lines.
      {500, {45, 0, 44}, {46, 200, 245}, {42, 400, 441}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lines) + " lines");
    const auto code = desktopWindows(0, c.lines);
    ASSERT_EQ(code.size(), 2u);
    expectDrawn("editor", code[0], c.editor);
    expectDrawn("terminal", code[1], c.terminal);
    const auto notes = desktopWindows(1, c.lines);
    ASSERT_EQ(notes.size(), 1u);
    expectDrawn("notes", notes[0], c.notes);
    // Any variant but 0 is the notes desktop.
    EXPECT_EQ(desktopWindows(7, c.lines)[0].title, "Notes");
  }
}

TEST(DesktopWindows, TableOfVariants) {
  const auto code = desktopWindows(0, 100);
  EXPECT_EQ(code[0].title, "Stream.txt");
  EXPECT_FALSE(code[0].dark);
  EXPECT_EQ(code[0].fontName, "Menlo");
  EXPECT_EQ(code[0].lineHeight, 34);
  EXPECT_EQ(code[0].frame, (plat::Rect{{160, 140}, {2100, 1640}}));
  EXPECT_EQ(code[1].title, "zsh");
  EXPECT_TRUE(code[1].dark);
  EXPECT_EQ(code[1].lineHeight, 30);
  EXPECT_EQ(code[1].frame, (plat::Rect{{2380, 380}, {1300, 1500}}));
  // The editor ends before the terminal begins: only a shadow can reach it.
  EXPECT_LT(code[0].frame.maxX(), code[1].frame.minX());
  const auto notes = desktopWindows(1, 100);
  EXPECT_EQ(notes[0].fontName, "Helvetica");
  EXPECT_EQ(notes[0].fontSize, 28);
  EXPECT_EQ(notes[0].lineHeight, 40);
  EXPECT_EQ(notes[0].frame, (plat::Rect{{420, 200}, {2700, 1780}}));
}

struct ColourCase {
  const char* line;
  bool dark;
  size_t k;
  plat::media::Color expected;
};

TEST(DesktopWindows, LineColours) {
  const plat::media::Color lightComment{0.1, 0.5, 0.1, 1}, darkComment{0.45, 0.75, 0.45, 1};
  const plat::media::Color accent{0.6, 0.1, 0.5, 1}, lightPlain{0.1, 0.1, 0.1, 1}, darkPlain{0.85, 0.85, 0.85, 1};
  const ColourCase cases[] = {
      {"   // word", false, 0, lightComment},  // leading spaces do not hide a comment
      {"\t//tab", false, 3, lightComment},     // a comment wins over the accent line
      {"// note", true, 3, darkComment},
      {"int x; // trailing", false, 0, lightPlain},
      {"/ not a comment", false, 0, lightPlain},
      {"plain", false, 3, accent},
      {"plain", false, 10, accent},  // k modulo 7 is 3
      {"plain", false, 4, lightPlain},
      {"plain", true, 3, darkPlain},  // the dark window has no accent
      {"", false, 0, lightPlain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.line + "\" dark " + std::to_string(c.dark) + " k " + std::to_string(c.k));
    const auto got = lineColor(c.dark, c.k, c.line);
    EXPECT_DOUBLE_EQ(got.r, c.expected.r);
    EXPECT_DOUBLE_EQ(got.g, c.expected.g);
    EXPECT_DOUBLE_EQ(got.b, c.expected.b);
  }
}

// ---- Rendered desktops ----

constexpr double kSub[3] = {0.2, 0.3, 0.5};  // the wallpaper substitute

struct PlainArea {
  const char* what;
  int64_t x, y;
  Ycc expected;
};

class RenderedDesktop : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto dir = makeTempDir("desktop");
    textFile_ = new std::vector<std::string>(sampleLines(500));
    code_ = new std::optional<Frame>(renderDesktop((dir / "missing.png").string(), *textFile_, 0));
    notes_ = new std::optional<Frame>(renderDesktop((dir / "missing.png").string(), *textFile_, 1));
  }
  static void TearDownTestSuite() {
    delete code_;
    delete notes_;
    delete textFile_;
  }
  static void expectAreas(const Frame& f, const std::vector<PlainArea>& areas) {
    for (const auto& a : areas) {
      SCOPED_TRACE(std::string(a.what) + " at " + std::to_string(a.x) + ", " + std::to_string(a.y));
      const Ycc got = yccAt(f, a.x, a.y);
      EXPECT_TRUE(near(got, a.expected, 2)) << "got " << got << ", expected " << a.expected;
    }
  }
  static std::vector<std::string>* textFile_;
  static std::optional<Frame>* code_;
  static std::optional<Frame>* notes_;
};
std::vector<std::string>* RenderedDesktop::textFile_ = nullptr;
std::optional<Frame>* RenderedDesktop::code_ = nullptr;
std::optional<Frame>* RenderedDesktop::notes_ = nullptr;

const Ycc kWallpaper = yccOf(kSub[0], kSub[1], kSub[2]);
const Ycc kMenuBar = yccOver(1, 1, 1, 0.72, kSub[0], kSub[1], kSub[2]);

TEST_F(RenderedDesktop, MenuBarAndWallpaper) {
  ASSERT_TRUE(code_->has_value());
  ASSERT_TRUE(notes_->has_value());
  for (const Frame* f : {&**code_, &**notes_}) {
    expectAreas(*f, {
                        {"menu bar", 2400, 24, kMenuBar},
                        {"menu bar's last row", 2400, 47, kMenuBar},
                        {"wallpaper under the menu bar", 2400, 49, kWallpaper},
                        {"wallpaper, right edge", 3838, 1000, kWallpaper},
                        {"wallpaper, bottom left", 10, 2150, kWallpaper},
                    });
  }
}

TEST_F(RenderedDesktop, EditorAndTerminal) {
  ASSERT_TRUE(code_->has_value());
  const Frame& f = **code_;
  const Ycc lightBar = yccOf(0.93, 0.93, 0.94), darkBar = yccOf(0.2, 0.2, 0.21);
  expectAreas(f, {
                     {"editor title bar", 360, 150, lightBar},
                     {"editor title bar's last row", 360, 203, lightBar},
                     {"editor body under the title bar", 360, 206, yccOf(1, 1, 1)},
                     {"editor body, bottom right", 2240, 1760, yccOf(1, 1, 1)},
                     {"close button", 200, 172, yccOf(1, 0.37, 0.34)},
                     {"minimise button", 240, 172, yccOf(1, 0.74, 0.18)},
                     {"zoom button", 280, 172, yccOf(0.16, 0.79, 0.25)},
                     {"between the buttons", 220, 172, lightBar},
                     {"terminal title bar", 2580, 390, darkBar},
                     {"terminal body, bottom right", 3660, 1860, yccOf(0.12, 0.12, 0.13)},
                     {"terminal close button", 2420, 412, yccOf(1, 0.37, 0.34)},
                 });
  // The rounded corner leaves the outline's very corner to the shadow and
  // the wallpaper, never the title bar.
  EXPECT_LT(yccAt(f, 161, 141).y, kWallpaper.y + 2);
  // The shadow falls 20 rows down: darker below the editor than above it.
  EXPECT_LT(yccAt(f, 1200, 1800).y + 5, yccAt(f, 1200, 100).y);
}

// Rows y0 ..< y1 and columns x0 ..< x1: how many luma bytes lie more than
// `tolerance` from `plain`. Text is told from its background by count alone,
// whatever the glyphs look like.
int64_t inkIn(const Frame& f, int64_t x0, int64_t x1, int64_t y0, int64_t y1, int plain, int tolerance = 3) {
  int64_t ink = 0;
  for (int64_t y = y0; y < y1; ++y)
    for (int64_t x = x0; x < x1; ++x) ink += std::abs(int(f.lumaRow(y)[x]) - plain) > tolerance;
  return ink;
}

TEST_F(RenderedDesktop, TextSitsBelowItsAscentLineRightOfItsLeftEdge) {
  ASSERT_TRUE(code_->has_value());
  const Frame& f = **code_;
  const int white = yccOf(1, 1, 1).y, lightBar = yccOf(0.93, 0.93, 0.94).y;
  // Editor (160, 140, 2100, 1640): its first line's ascent line is row 230,
  // its left edge column 190; the title's left edge is 160 + 1050 − 120.
  EXPECT_EQ(inkIn(f, 190, 1200, 205, 228, white), 0) << "text above the first ascent line";
  EXPECT_GT(inkIn(f, 190, 600, 230, 256, white), 100) << "no first line under its ascent line";
  EXPECT_EQ(inkIn(f, 165, 188, 205, 1740, white), 0) << "text left of the lines' left edge";
  EXPECT_EQ(inkIn(f, 300, 1088, 145, 200, lightBar), 0) << "title left of its left edge";
  EXPECT_GT(inkIn(f, 1090, 1300, 158, 200, lightBar), 100) << "no title at its left edge";
  // Of the 45 lines drawn, line 43 is the last with text (44 is empty), its
  // ascent line at 230 + 43 × 34; nothing is drawn from the 46th line's place.
  EXPECT_GT(inkIn(f, 190, 1200, 230 + 43 * 34, 230 + 43 * 34 + 26, white), 100);
  EXPECT_EQ(inkIn(f, 165, 2240, 230 + 45 * 34, 1770, white), 0) << "a line past the window's last";
}

TEST_F(RenderedDesktop, NotesWindow) {
  ASSERT_TRUE(notes_->has_value());
  const Frame& f = **notes_;
  expectAreas(f, {
                     {"notes title bar", 620, 210, yccOf(0.93, 0.93, 0.94)},
                     {"notes body, bottom right", 3100, 1960, yccOf(1, 1, 1)},
                     {"notes zoom button", 540, 232, yccOf(0.16, 0.79, 0.25)},
                     // Where the editor would be on the other desktop.
                     {"no editor", 200, 1000, kWallpaper},
                 });
}

TEST_F(RenderedDesktop, DockAndIcons) {
  ASSERT_TRUE(code_->has_value());
  const Frame& f = **code_;
  // Each icon's centre is halfway along its gradient: the mean of its two
  // colours, (t, 0.5, 1 − t) at the bottom left and (1 − t, t, 0.4) at the
  // top right.
  auto iconCentre = [](int i) {
    const double t = i / 16.0;
    return yccOf((t + 1 - t) / 2, (0.5 + t) / 2, (1 - t + 0.4) / 2);
  };
  expectAreas(f, {
                     {"dock left of the first icon", 980, 2076, yccOver(1, 1, 1, 0.35, kSub[0], kSub[1], kSub[2])},
                     {"dock between icons 0 and 1", 1104, 2076, yccOver(1, 1, 1, 0.35, kSub[0], kSub[1], kSub[2])},
                     {"dock under the icons", 2000, 2138, yccOver(1, 1, 1, 0.35, kSub[0], kSub[1], kSub[2])},
                     {"left of the dock", 960, 2076, kWallpaper},
                     {"icon 0", 1046, 2076, iconCentre(0)},
                     {"icon 8", 1046 + 116 * 8, 2076, iconCentre(8)},
                     {"icon 15", 1046 + 116 * 15, 2076, iconCentre(15)},
                 });
  // The gradient runs from the bottom left (blue for icon 0) to the top
  // right (red).
  const Ycc lowLeft = yccAt(f, 1002, 2116), highRight = yccAt(f, 1090, 2032);
  EXPECT_GT(lowLeft.cb, highRight.cb);
  EXPECT_LT(lowLeft.cr, highRight.cr);
}

// ---- Wallpapers from files ----

TEST(DesktopWallpaper, JpegOfHalfSizeFillsThePictureAtScale2) {
  const auto dir = makeTempDir("jpeg");
  // Quadrants: red, green on top; blue, yellow below.
  ASSERT_TRUE(writeJpeg(dir / "w.jpg", 1920, 1080, [](size_t x, size_t y) {
    if (y < 540) return x < 960 ? RGB{220, 30, 30} : RGB{30, 200, 30};
    return x < 960 ? RGB{30, 30, 220} : RGB{230, 230, 30};
  }));
  auto f = renderDesktop((dir / "w.jpg").string(), {"one line"}, 1);
  ASSERT_TRUE(f.has_value());
  const Ycc red = yccOf(220 / 255.0, 30 / 255.0, 30 / 255.0), green = yccOf(30 / 255.0, 200 / 255.0, 30 / 255.0);
  const Ycc blue = yccOf(30 / 255.0, 30 / 255.0, 220 / 255.0);
  // JPEG rounding and the scaling filter blur the colours a little.
  for (const auto& [what, x, y, expected] : std::vector<PlainArea>{{"top left", 100, 90, red},
                                                                   {"left of the middle", 1910, 90, red},
                                                                   {"right of the middle", 1930, 90, green},
                                                                   {"above the middle", 200, 1040, red},
                                                                   {"below the middle", 200, 1100, blue}}) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(near(yccAt(*f, x, y), expected, 6)) << yccAt(*f, x, y) << " vs " << expected;
  }
}

TEST(DesktopWallpaper, SquarePngLosesEqualBandsTopAndBottom) {
  const auto dir = makeTempDir("png");
  // 840 picture rows are 656.25 image rows: red and blue bands of 640 rows
  // fall wholly outside, the green middle fills the picture.
  ASSERT_TRUE(writePng(dir / "w.png", 3000, 3000, [](size_t, size_t y) {
    return y < 640 ? RGB{255, 0, 0} : y >= 2360 ? RGB{0, 0, 255} : RGB{0, 255, 0};
  }));
  auto f = renderDesktop((dir / "w.png").string(), {"one line"}, 1);
  ASSERT_TRUE(f.has_value());
  const Ycc green = yccOf(0, 1, 0);
  for (const auto& [what, x, y] : std::vector<std::tuple<const char*, int64_t, int64_t>>{
           {"under the menu bar", 3500, 50}, {"bottom left", 10, 2158}, {"bottom right", 3838, 2158}}) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(near(yccAt(*f, x, y), green, 2)) << yccAt(*f, x, y);
  }
}

TEST(DesktopWallpaper, NonImageGivesTheSubstitute) {
  const auto dir = makeTempDir("nonimage");
  ASSERT_TRUE(writeNonImage(dir / "w.jpg"));
  auto f = renderDesktop((dir / "w.jpg").string(), {""}, 0);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(near(yccAt(*f, 3838, 1000), kWallpaper, 2));
}

TEST(DesktopText, EmptyListIsOneEmptyLine) {
  // Not a crash: the slices would divide by the count.
  auto f = renderDesktop("/nonexistent", {}, 0);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(near(yccAt(*f, 360, 150), yccOf(0.93, 0.93, 0.94), 2));
}

}  // namespace
}  // namespace pelio::test
