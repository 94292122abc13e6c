/*
 * Composes a small display into a memory buffer and checks single pixels, then checks which
 * rectangles count as damaged between two scene snapshots. The fixture configures the desktop and
 * sizes the buffer, solid() puts up one-colour windows through the surface-then-commit path, and
 * at() reads a pixel back. The damage tests need no picture: they take info() before and after a
 * change and compare the two. The last test has platctl, a separate process, write the same
 * desktop to a PNG file.
 */
#include "platform/desktop/compose.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/desktop/config_transaction.h"
#include "platform/desktop/cursor.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/desktop_store.h"
#include "tests/platform/desktop/desk_test_util.h"
#include "tests/support/test_env.h"

namespace plat::desk {
namespace {

// A small 1× display keeps pictures cheap: 200 × 100 at (0,0), wallpaper
// 0xFF102030, no menu bar.
class DeskCompose : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is set before onlineDisplays, the first desktop call here. Both modes are
    // 200 × 100 pixels, the second at two pixels per point, so the buffer fits either one.
    setenv("PLAT_DESKTOP_CONFIG",
           R"({"displays":[{"name":"S","wallpaper":4279246896,
               "modes":[{"points":[200,100],"hz":60},{"points":[100,50],"pixels":[200,100],"hz":60}]}]})",
           1);
    ASSERT_EQ(onlineDisplays(1).count, 1u);
    pixels_.assign(200 * 100 * 4, 0);
  }
  PixelTarget target() { return PixelTarget{pixels_.data(), 800, 200, 100}; }
  // The buffer is tightly packed at 200 pixels of 4 bytes per row: at(45, 20) reads from byte (20
  // * 200 + 45) * 4 = 16180.
  uint32_t at(int x, int y) { return *reinterpret_cast<uint32_t*>(&pixels_[(size_t(y) * 200 + x) * 4]); }
  WindowNumber solid(Rect r, uint32_t argb, double alpha = 1, bool opaque = true) {
    WindowNumber n = createWindow(getpid(), "t", 1, r, 0, alpha, opaque);
    auto s = surface(n);
    // Rows are stepped by bytesPerRow, which need not equal width * 4. The commit afterwards
    // passes no rects and so covers the whole window.
    for (uint32_t y = 0; y < s->height; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(s->pixels + y * s->bytesPerRow);
      for (uint32_t x = 0; x < s->width; ++x) row[x] = argb;
    }
    commit(n);
    return n;
  }
  SceneInfo info() { return leaseScene(1)->info(); }
  std::vector<uint8_t> pixels_;
};

TEST_F(DeskCompose, WallpaperWindowsByLayerAndAlpha) {
  // Red spans x 10 to 59 and blue x 40 to 89, so x = 45 lies in both. Blue is created later and
  // therefore starts on top.
  WindowNumber red = solid(Rect{{10, 10}, {50, 50}}, 0xFFFF0000);
  solid(Rect{{40, 10}, {50, 50}}, 0xFF0000FF, 0.5);
  ASSERT_TRUE(composeDisplay(1, target(), false));
  EXPECT_EQ(at(0, 0), 0xFF102030u);
  EXPECT_EQ(at(20, 20), 0xFFFF0000u);
  // Half blue over red.
  uint32_t mix = at(45, 20);
  // Half of 255 is 127.5 for blue as well as for the red below it; the tolerance of 2 leaves room
  // for rounding.
  EXPECT_NEAR(int(mix & 0xff), 128, 2);
  EXPECT_NEAR(int((mix >> 16) & 0xff), 127, 2);
  // Blue over the wallpaper on its right.
  EXPECT_NEAR(int(at(80, 20) & 0xff), (255 + 0x30) / 2, 2);
  orderFront(red);
  ASSERT_TRUE(composeDisplay(1, target(), false));
  EXPECT_EQ(at(45, 20), 0xFFFF0000u);
  // A target whose width differs from the display's 200 pixels is refused, and so is a display
  // that does not exist.
  EXPECT_FALSE(composeDisplay(1, PixelTarget{pixels_.data(), 800, 100, 100}, false));
  EXPECT_FALSE(composeDisplay(42, target(), false));
}

TEST_F(DeskCompose, DamageFollowsCommitsMovesCursorAndMode) {
  WindowNumber n = solid(Rect{{10, 10}, {40, 20}}, 0xFF00FF00);
  SceneInfo a = info();
  EXPECT_TRUE(damageBetween(a, info(), true).empty());

  // Commit rects are relative to the window, damage rects to the display: (5,6) in a window at
  // (10,10) comes out as (15,16).
  RectPx dirty{5, 6, 7, 8};
  surface(n);
  commit(n, std::span(&dirty, 1));
  auto d = damageBetween(a, info(), false);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], (RectPx{15, 16, 7, 8}));

  // Two commits since: both recorded; no rects = the whole window.
  SceneInfo b = info();
  surface(n);
  commit(n, std::span(&dirty, 1));
  surface(n);
  commit(n);
  d = damageBetween(b, info(), false);
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.back(), (RectPx{10, 10, 40, 20}));

  SceneInfo c = info();
  // A move damages two places: the one the window uncovers and the one it now covers.
  setBounds(n, Rect{{100, 50}, {40, 20}});
  d = damageBetween(c, info(), false);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], (RectPx{10, 10, 40, 20}));
  EXPECT_EQ(d[1], (RectPx{100, 50, 40, 20}));

  SceneInfo e = info();
  // A pointer warp is damage only for a caller that draws the cursor. A new cursor seed counts as
  // well, even though the pointer stays where it is.
  warpPointer(Point{20, 20});
  EXPECT_TRUE(damageBetween(e, info(), false).empty());
  EXPECT_EQ(damageBetween(e, info(), true).size(), 2u);
  SceneInfo f = info();
  bumpCursorSeed();
  EXPECT_FALSE(damageBetween(f, info(), true).empty());

  SceneInfo g = info();
  auto modes = *allModes(1, true);
  auto cfg = beginConfig();
  // modes[1] is 100 × 50 points but still 200 × 100 pixels. Damage is in pixels, so the expected
  // rect is the full 200 × 100.
  configureMode(*cfg.cfg, 1, modes[1]);
  completeConfig(*cfg.cfg, ConfigScope::session);
  d = damageBetween(g, info(), false);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], (RectPx{0, 0, 200, 100}));
}

TEST_F(DeskCompose, DamagedRectsOnlyAreRepainted) {
  WindowNumber n = solid(Rect{{0, 0}, {100, 100}}, 0xFF111111);
  ASSERT_TRUE(composeDisplay(1, target(), false));
  auto s = surface(n);
  // The whole surface changes but only 10 × 10 is declared dirty, so an old value at (50,50) shows
  // that painting stopped at the clip.
  for (uint32_t y = 0; y < s->height; ++y)
    for (uint32_t x = 0; x < s->width; ++x) reinterpret_cast<uint32_t*>(s->pixels + y * s->bytesPerRow)[x] = 0xFF222222;
  RectPx dirty{0, 0, 10, 10};
  commit(n, std::span(&dirty, 1));
  auto lease = leaseScene(1);
  compose(*lease, target(), std::span(&dirty, 1), false);
  EXPECT_EQ(at(5, 5), 0xFF222222u);
  EXPECT_EQ(at(50, 50), 0xFF111111u);  // untouched outside the clip
}

TEST_F(DeskCompose, CursorIsDrawnWhenAsked) {
  std::vector<uint8_t> img(4 * 4 * 4, 0);
  // Cursor bytes run red, green, blue, alpha, unlike the window surfaces, which are filled with
  // 0xAARRGGBB words.
  for (size_t i = 0; i < 16; ++i) img[i * 4 + 0] = 255, img[i * 4 + 3] = 255;  // red
  ASSERT_TRUE(setCursor(img.data(), 4, 4, Size{4, 4}, Point{0, 0}));
  // With its hot spot at (0,0) the 4 × 4 cursor covers x 100 to 103 and y 50 to 53, which includes
  // the pixel probed below.
  warpPointer(Point{100, 50});
  ASSERT_TRUE(composeDisplay(1, target(), true));
  EXPECT_EQ(at(101, 51), 0xFFFF0000u);
  ASSERT_TRUE(composeDisplay(1, target(), false));
  EXPECT_EQ(at(101, 51), 0xFF102030u);
  hideCursor();
  ASSERT_TRUE(composeDisplay(1, target(), true));
  EXPECT_EQ(at(101, 51), 0xFF102030u);
}

TEST_F(DeskCompose, ToolWritesThePictureAsPNG) {
  solid(Rect{{10, 10}, {50, 50}}, 0xFFFF0000);
  auto path = pelio::test::makeTempDir("png") / "d.png";
  auto r = test::platctl({"png", "1", path.string()});
  ASSERT_EQ(r.status, 0);
  ASSERT_TRUE(std::filesystem::exists(path));
  FILE* f = fopen(path.c_str(), "rb");
  unsigned char sig[8] = {};
  ASSERT_EQ(fread(sig, 1, 8, f), 8u);
  fclose(f);
  // These eight bytes open every PNG file.
  EXPECT_EQ(std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8), 0);
  EXPECT_EQ(test::platctl({"png", "9", path.string()}).status, 1);
}

}  // namespace
}  // namespace plat::desk
