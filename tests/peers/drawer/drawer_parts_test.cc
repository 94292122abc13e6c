// The drawer's parts on their own: its command line, the path its window
// takes, and the picture it draws, whose incremental frames must equal
// whole ones and whose dirty rectangles must cover every changed pixel.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "peers/drawer/drawer.h"
#include "peers/drawer/drawer_options.h"
#include "peers/drawer/drawer_path.h"
#include "peers/drawer/drawer_picture.h"

namespace pelio::peers {
namespace {

using plat::desk::RectPx;

ParsedDrawerOptions parse(std::vector<std::string> args) { return parseDrawerOptions(args); }

TEST(DrawerOptions, AcceptsEachFormAndKeepsTheDefaultsOtherwise) {
  auto none = parse({});
  ASSERT_TRUE(none.options);
  EXPECT_EQ(none.options->display, DisplayChoice::main);
  EXPECT_EQ(none.options->seconds, 0);
  EXPECT_EQ(none.options->fps, 60);
  EXPECT_EQ(none.options->width, 480u);
  EXPECT_EQ(none.options->height, 270u);
  EXPECT_EQ(none.options->waitSeconds, 10);

  auto all = parse({"--display", "7", "--seconds", "2.5", "--fps", "24", "--size", "64x48",
                    "--wait-seconds", "0"});
  ASSERT_TRUE(all.options) << all.error;
  EXPECT_EQ(all.options->display, DisplayChoice::id);
  EXPECT_EQ(all.options->displayId, 7u);
  EXPECT_EQ(all.options->seconds, 2.5);
  EXPECT_EQ(all.options->fps, 24);
  EXPECT_EQ(all.options->width, 64u);
  EXPECT_EQ(all.options->height, 48u);
  EXPECT_EQ(all.options->waitSeconds, 0);

  auto pelio = parse({"--display", "main", "--display", "pelio"});
  ASSERT_TRUE(pelio.options);
  EXPECT_EQ(pelio.options->display, DisplayChoice::pelio);
}

TEST(DrawerOptions, RefusesBadValuesWithAReason) {
  const std::vector<std::vector<std::string>> cases = {
      {"--fps", "0"},          {"--fps", "-5"},         {"--fps", "nan"},
      {"--fps", "1e9"},        {"--fps"},               {"--seconds", "-1"},
      {"--seconds", "soon"},   {"--seconds", "inf"},    {"--seconds", " 1"},
      {"--seconds", "1e300"},  {"--wait-seconds", "-0.5"}, {"--size", "480"},
      {"--size", "0x270"},     {"--size", "480x"},      {"--size", "x270"},
      {"--size", "-4x4"},      {"--size", "4097x10"},   {"--size", "10x10x10"},
      {"--size", "4294967297x1"}, {"--display", "0"},   {"--display", "Pelio"},
      {"--display", "-1"},     {"--display", "1.5"},    {"--display", ""},
      {"--display", "99999999999"}, {"--bogus", "1"},   {"--verbose"},
      {"extra"},
  };
  for (const auto& args : cases) {
    auto p = parse(args);
    EXPECT_FALSE(p.options) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    EXPECT_FALSE(p.error.empty()) << args[0];
  }
}

// Displays with origins on either side of (0, 0), and windows smaller than,
// as large as, and larger than them.
struct PathCase {
  plat::Rect display;
  plat::Size window;
};

TEST(DrawerPath, StaysOnItsDisplayMovesSmoothlyAndReachesEveryEdge) {
  const std::vector<PathCase> cases = {
      {{{0, 0}, {1920, 1080}}, {480, 270}},
      {{{-1280, -200}, {1280, 800}}, {480, 270}},
      {{{3840, 0}, {800, 600}}, {800, 270}},   // as wide as its display: no x motion
      {{{0, 0}, {640, 360}}, {1000, 1000}},    // larger than its display
  };
  for (const auto& c : cases) {
    double rangeX = std::max(0.0, c.display.size.width - c.window.width);
    double rangeY = std::max(0.0, c.display.size.height - c.window.height);
    plat::Point first = pathOrigin(c.display, c.window, 0);
    EXPECT_EQ(first, c.display.origin);
    plat::Point last = first;
    double lowX = first.x, highX = first.x, lowY = first.y, highY = first.y;
    const double dt = 0.01;
    for (int i = 1; i <= 6000; ++i) {
      plat::Point at = pathOrigin(c.display, c.window, i * dt);
      ASSERT_GE(at.x, c.display.minX() - 1e-9) << i;
      ASSERT_LE(at.x, c.display.minX() + rangeX + 1e-9) << i;
      ASSERT_GE(at.y, c.display.minY() - 1e-9) << i;
      ASSERT_LE(at.y, c.display.minY() + rangeY + 1e-9) << i;
      // No jumps: at most the path's speed between two samples.
      ASSERT_LE(std::fabs(at.x - last.x), kPathSpeedX * dt + 1e-6) << i;
      ASSERT_LE(std::fabs(at.y - last.y), kPathSpeedY * dt + 1e-6) << i;
      lowX = std::min(lowX, at.x), highX = std::max(highX, at.x);
      lowY = std::min(lowY, at.y), highY = std::max(highY, at.y);
      last = at;
    }
    // A minute is long enough to cross every display here both ways.
    EXPECT_NEAR(highX - lowX, rangeX, kPathSpeedX * dt);
    EXPECT_NEAR(highY - lowY, rangeY, kPathSpeedY * dt);
  }
}

// A surface in ordinary memory, with padding at the end of each row that
// must never be written.
class TestSurface {
 public:
  static constexpr uint8_t kPad = 0xAB;
  TestSurface(uint32_t w, uint32_t h) : w_(w), h_(h), bpr_(w * 4 + 12), bytes_(bpr_ * h, kPad) {}
  plat::desk::Surface surface() { return {bytes_.data(), bpr_, w_, h_}; }
  uint32_t pixel(uint32_t x, uint32_t y) const {
    uint32_t v;
    std::memcpy(&v, bytes_.data() + y * bpr_ + x * 4, 4);
    return v;
  }
  bool padIntact() const {
    for (uint32_t y = 0; y < h_; ++y)
      for (size_t i = w_ * 4; i < bpr_; ++i)
        if (bytes_[y * bpr_ + i] != kPad) return false;
    return true;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  uint32_t w_, h_;
  size_t bpr_;
  std::vector<uint8_t> bytes_;
};

bool covered(const std::vector<RectPx>& rects, uint32_t x, uint32_t y) {
  for (const auto& r : rects) {
    if (int64_t{x} >= r.x && int64_t{x} < int64_t{r.x} + r.w && int64_t{y} >= r.y &&
        int64_t{y} < int64_t{r.y} + r.h)
      return true;
  }
  return false;
}

struct PictureCase {
  uint32_t width, height;
  uint64_t frame;  // drawn over frame - 1
};

TEST(DrawerPicture, AFrameDrawnOverTheLastEqualsOneDrawnWholeAndItsRectanglesCoverTheChange) {
  const std::vector<PictureCase> cases = {
      {960, 540, 1},     {960, 540, 30},     {960, 540, 65536},  // every counter bit flips
      {480, 270, 451},   {480, 270, 452},                         // the bar wraps around
      {17, 200, 5},      {15, 9, 3},         {3, 2, 1},          {1, 1, 1},
      {1, 40, 9},        {40, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " frame " +
                 std::to_string(c.frame));
    TestSurface incremental(c.width, c.height);
    EXPECT_TRUE(drawFrame(incremental.surface(), c.frame - 1, std::nullopt).empty());
    TestSurface before = incremental;
    auto dirty = drawFrame(incremental.surface(), c.frame, c.frame - 1);
    ASSERT_FALSE(dirty.empty());  // empty would mean "whole" to the desktop
    ASSERT_LE(dirty.size(), 16u);  // more would also mean "whole"
    for (const auto& r : dirty) {
      EXPECT_FALSE(r.isEmpty());
      EXPECT_GE(r.x, 0);
      EXPECT_GE(r.y, 0);
      EXPECT_LE(int64_t{r.x} + r.w, c.width);
      EXPECT_LE(int64_t{r.y} + r.h, c.height);
    }
    TestSurface whole(c.width, c.height);
    drawFrame(whole.surface(), c.frame, std::nullopt);
    EXPECT_EQ(incremental.bytes(), whole.bytes());
    EXPECT_TRUE(incremental.padIntact());
    bool changed = false;
    for (uint32_t y = 0; y < c.height; ++y) {
      for (uint32_t x = 0; x < c.width; ++x) {
        if (before.pixel(x, y) == incremental.pixel(x, y)) continue;
        changed = true;
        ASSERT_TRUE(covered(dirty, x, y)) << "pixel " << x << "," << y;
      }
    }
    // The counter's lowest bit flips every frame, so no frame repeats the last.
    EXPECT_TRUE(changed);
  }
}

TEST(DrawerSummary, IsOneLineOfCompactJsonWithSortedKeys) {
  DrawerSummary s;
  EXPECT_EQ(s.toJSON(), R"({"displays":[],"frames":0,"seconds":0})");
  s.frames = 123;
  s.displays = {5, 9};
  s.seconds = 2.5;
  EXPECT_EQ(s.toJSON(), R"({"displays":[5,9],"frames":123,"seconds":2.5})");
}

}  // namespace
}  // namespace pelio::peers
