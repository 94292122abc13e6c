/*
 * Draws on small bitmaps and reads pixels back to pin down where shapes, clips, gradients, images,
 * shadows and text land. Most tests go through Canvas, which owns the memory and the context over
 * it and finishes pending drawing before a read, so drawing and checking can alternate. Samples
 * lie just inside and just outside the expected edges, with tolerances where blending or blur
 * makes exact values uncertain. The rest covers font lookup, a bitmap with straight alpha, and
 * contexts over padded pixel buffers.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/core/knob.h"
#include "platform/media/bitmap_context.h"
#include "platform/media/font.h"
#include "platform/media/png.h"

namespace plat::media {
namespace {

// A white BGRA canvas with its own drawing context.
class Canvas {
 public:
  // The fill byte goes into alpha too: 255 gives opaque white, 0 gives a fully transparent canvas.
  Canvas(size_t w, size_t h, uint8_t fill = 255) : w_(w), h_(h), px_(w * h * 4, fill) {
    ctx_ = BitmapContext::create(px_.data(), w, h, w * 4);
  }
  BitmapContext& ctx() { return *ctx_; }
  // B, G, R, A at a pixel, after finishing the drawing.
  std::array<int, 4> at(size_t x, size_t y) {
    // Without the flush, drawing that is still pending might be missing from the bytes read below.
    ctx_->flush();
    const uint8_t* p = &px_[(y * w_ + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
  int blue(size_t x, size_t y) { return at(x, y)[0]; }
  int red(size_t x, size_t y) { return at(x, y)[2]; }
  bool white(size_t x, size_t y) { return at(x, y) == std::array<int, 4>{255, 255, 255, 255}; }

 private:
  size_t w_, h_;
  // Must stay declared before ctx_. The context draws into this memory, and members are destroyed
  // in reverse order, so the context goes first. Resizing the vector would leave the context with
  // an old pointer.
  Bytes px_;
  std::unique_ptr<BitmapContext> ctx_;
};

const Color kRed{1, 0, 0, 1};
const Color kBlue{0, 0, 1, 1};
const std::array<int, 4> kRedPixel{0, 0, 255, 255};

TEST(Drawing, RectsRoundedRectsAndEllipsesCoverTheirShapes) {
  Canvas c(100, 100);
  c.ctx().setFillColor(kRed);
  // Rectangles are origin and size with the far edge excluded: this one covers columns 10 to 29
  // and rows 10 to 19, so (29, 19) is red while column 30 and row 20 stay white.
  c.ctx().fillRect({{10, 10}, {20, 10}});
  EXPECT_EQ(c.at(10, 10), kRedPixel);
  EXPECT_EQ(c.at(29, 19), kRedPixel);
  EXPECT_TRUE(c.white(30, 15));
  EXPECT_TRUE(c.white(15, 20));

  c.ctx().fillRoundedRect({{40, 10}, {40, 30}}, 10);
  EXPECT_TRUE(c.white(40, 10));  // the corner is cut off
  EXPECT_TRUE(c.white(79, 39));
  EXPECT_EQ(c.at(60, 10), kRedPixel);  // edge midpoints are inside
  EXPECT_EQ(c.at(40, 25), kRedPixel);
  EXPECT_EQ(c.at(60, 25), kRedPixel);

  c.ctx().setFillColor(kBlue);
  // The centre is (30, 60) and the half axes are 20 and 10. For the pixel centre (11.5, 51.5),
  // (18.5 / 20)² + (8.5 / 10)² is about 1.58, which is outside; (11.5, 60.5) gives about 0.86,
  // which is inside.
  c.ctx().fillEllipse({{10, 50}, {40, 20}});
  EXPECT_EQ(c.blue(30, 60), 255);
  EXPECT_EQ(c.red(30, 60), 0);
  EXPECT_TRUE(c.white(11, 51));
  EXPECT_TRUE(c.white(48, 68));
  EXPECT_EQ(c.blue(11, 60), 255);
  EXPECT_EQ(c.red(11, 60), 0);
}

TEST(Drawing, ClipAndStateAreRestored) {
  Canvas c(40, 20);
  c.ctx().saveState();
  c.ctx().clipToRect({{0, 0}, {20, 20}});
  c.ctx().setFillColor(kRed);
  // The rectangle spans the whole canvas, so the white pixel at column 20 is due to the clip
  // alone.
  c.ctx().fillRect({{0, 0}, {40, 20}});
  c.ctx().restoreState();
  EXPECT_EQ(c.at(19, 5), kRedPixel);
  EXPECT_TRUE(c.white(20, 5));
  // The fill colour went back to the default black with the state.
  c.ctx().fillRect({{30, 0}, {10, 20}});
  // Column 35 lies outside the old clip, so black here shows that both the clip and the colour
  // were restored.
  EXPECT_EQ(c.at(35, 5), (std::array<int, 4>{0, 0, 0, 255}));
  c.ctx().restoreState();  // unbalanced: ignored
}

TEST(Drawing, FlippedUserSpacePutsTheOriginAtTheBottom) {
  Canvas c(20, 20);
  // The order matters: together the two calls map user y to 20 − y, which puts y 0 to 5 in rows 15
  // to 19. Scaling first would give −(y + 20), above the canvas.
  c.ctx().translate(0, 20);
  c.ctx().scale(1, -1);
  c.ctx().setFillColor(kRed);
  c.ctx().fillRect({{0, 0}, {20, 5}});
  EXPECT_EQ(c.at(3, 19), kRedPixel);
  EXPECT_EQ(c.at(3, 15), kRedPixel);
  EXPECT_TRUE(c.white(3, 14));
  EXPECT_TRUE(c.white(3, 0));
}

TEST(Drawing, GradientWithoutExtendLeavesPixelsBeyondItsEndsAlone) {
  Canvas c(60, 10);
  c.ctx().saveState();
  // The clip covers the full canvas, so it is not what keeps the two ends white; the gradient
  // itself has to stop at x = 20 and x = 40.
  c.ctx().clipToRect({{0, 0}, {60, 10}});
  c.ctx().drawLinearGradient({20, 5}, kRed, {40, 5}, kBlue);
  c.ctx().restoreState();
  EXPECT_TRUE(c.white(5, 5));
  EXPECT_TRUE(c.white(55, 5));
  EXPECT_GT(c.red(21, 5), 200);
  EXPECT_LT(c.blue(21, 5), 50);
  EXPECT_GT(c.blue(38, 5), 200);
  EXPECT_LT(c.red(38, 5), 50);
  for (size_t x = 21; x < 39; ++x) EXPECT_GE(c.blue(x + 1, 5), c.blue(x, 5));
}

TEST(Drawing, ScaledImagesLandInTheirRectangle) {
  // 2 × 2 picture: red, green / blue, white, drawn 10 times as large.
  auto img = Image::make(ImageLayout::rgb, 2, 2, Bytes{255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255});
  Canvas c(40, 40, 0);
  c.ctx().drawImage(*img, {{10, 10}, {20, 20}});
  // The samples sit near the outer corners of the enlarged picture, away from the middle where
  // smoothing would mix neighbouring source pixels.
  EXPECT_EQ(c.at(12, 12), kRedPixel);
  EXPECT_EQ(c.at(27, 12), (std::array<int, 4>{0, 255, 0, 255}));
  EXPECT_EQ(c.at(12, 27), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(c.at(27, 27), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(c.at(9, 9), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(c.at(30, 30), (std::array<int, 4>{0, 0, 0, 0}));
}

TEST(Drawing, ShadowFallsBelowTheShapeBlurredAndGoesWithTheState) {
  Canvas c(200, 200);
  c.ctx().saveState();
  c.ctx().setShadow({0, 20}, 20, {0, 0, 0, 0.5});
  c.ctx().setFillColor(kRed);
  c.ctx().fillRoundedRect({{50, 50}, {100, 60}}, 8);
  c.ctx().restoreState();
  EXPECT_EQ(c.at(100, 80), kRedPixel);  // the shape covers its shadow
  // The shape ends at row 109 and its shadow, moved down by 20, at row 129 before blurring.
  // Half-opaque black over white gives about 128 at full strength, and the blur lightens it
  // towards the edge, hence the wide bounds.
  const int below = c.at(100, 120)[1];  // green channel of white minus shadow
  EXPECT_LT(below, 200);
  EXPECT_GT(below, 100);
  EXPECT_TRUE(c.white(100, 10));  // nothing above: the offset points down
  EXPECT_TRUE(c.white(100, 199));
  // Blurred: darkness fades with distance below the shape, symmetric sideways.
  int prev = 0;
  for (size_t y = 112; y < 160; y += 4) {
    EXPECT_GE(c.at(100, y)[1], prev) << y;
    prev = c.at(100, y)[1];
  }
  // Columns 40 and 159 are equally far from the shape's centre line at x = 100.
  EXPECT_NEAR(c.at(40, 100)[1], c.at(159, 100)[1], 2);
  // After restore no shadow is drawn.
  c.ctx().setFillColor(kBlue);
  c.ctx().fillRect({{0, 180}, {10, 10}});
  EXPECT_TRUE(c.white(5, 195));
}

TEST(Drawing, FontsResolveByPostScriptName) {
  auto menlo = Font::create("Menlo", 24);
  ASSERT_TRUE(menlo);
  EXPECT_EQ(menlo->family(), "DejaVu Sans Mono");
  EXPECT_FALSE(menlo->bold());
  auto bold = Font::create("Helvetica-Bold", 26);
  ASSERT_TRUE(bold);
  // Which substitute is found depends on the fonts installed, so either family is accepted. What
  // must hold is that the regular and bold names lead to the same one.
  EXPECT_TRUE(bold->family() == "Nimbus Sans" || bold->family() == "Liberation Sans") << bold->family();
  EXPECT_TRUE(bold->bold());
  EXPECT_EQ(Font::create("Helvetica", 28)->family(), bold->family());
  for (const auto& f : {menlo, bold}) {
    EXPECT_GT(f->ascent(), 0.6 * f->size());
    EXPECT_LT(f->ascent(), 1.2 * f->size());
    EXPECT_GT(f->descent(), 0);
  }
  // In a fixed-width font four letters advance four times as far as one; the tolerance covers
  // rounding.
  EXPECT_NEAR(menlo->advance("MMMM"), 4 * menlo->advance("M"), 0.5);
  EXPECT_FALSE(Font::create("Menlo", 0));
  EXPECT_TRUE(Font::create("NoSuchFont-Regular", 12));  // falls back silently
}

TEST(Drawing, TextSitsOnItsBaselineRightOfItsOrigin) {
  auto font = Font::create("Helvetica-Bold", 26);
  Canvas c(300, 80);
  const double baseline = 50;
  c.ctx().drawText("Finder  Edit", *font, {0, 0, 0, 1}, {20, baseline});
  size_t inked = 0, outside = 0;
  for (size_t y = 0; y < 80; ++y)
    for (size_t x = 0; x < 300; ++x) {
      if (c.white(x, y)) continue;
      ++inked;
      // The box is a little wider than the text's own measures, because smoothed edges can touch
      // the neighbouring pixels.
      const bool inBox = x >= 19 && x < 20 + font->advance("Finder  Edit") + 2 &&
                         y + 1 >= baseline - font->ascent() && y <= baseline + font->descent() + 1;
      outside += !inBox;
    }
  // Guards against a pass with nothing drawn, in which case no pixel would be outside either.
  EXPECT_GT(inked, 200u);
  EXPECT_EQ(outside, 0u);
  // Capital letters reach well above the baseline, and nothing of "Finder"
  // hangs far below it.
  bool above = false;
  // 0.6 × 26 is 15.6, so this looks at row 34, where the first capital must have left ink.
  for (size_t x = 20; x < 40; ++x) above |= !c.white(x, size_t(baseline - 0.6 * font->size()));
  EXPECT_TRUE(above);
}

TEST(Drawing, RGBABitmapRendersAtTwiceThePointSizeWithStraightAlpha) {
  auto bmp = RGBABitmap::create(64, 64);
  ASSERT_TRUE(bmp);
  Bytes half(32 * 32 * 4);
  for (size_t i = 0; i < half.size(); i += 4) half[i] = 255, half[i + 3] = 128;  // red, alpha 0.5
  auto cursor = Image::make(ImageLayout::rgbaStraight, 32, 32, half);
  // With this scale the 32-point rectangle fills all 64 pixels, so the last pixel, read below, is
  // covered. Unscaled, it would be empty.
  bmp->context()->scale(2, 2);
  bmp->drawImage(*cursor, {{0, 0}, {32, 32}});
  auto img = bmp->image();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->layout(), ImageLayout::rgbaStraight);
  const uint8_t* p = img->row(63) + 63 * 4;
  // Straight alpha keeps red at full value beside an alpha of 128; a premultiplied result would
  // read about 128 here. The tolerance allows for rounding when alpha is multiplied in and divided
  // out again.
  EXPECT_NEAR(p[0], 255, 2);
  EXPECT_EQ(p[1], 0);
  EXPECT_NEAR(p[3], 128, 1);
  EXPECT_TRUE(pngEncode(*img, PngChannels::rgba));
}

TEST(Drawing, ContextsOverPixelBuffersRespectTheirRowsAndTheKnob) {
  knob::set("media.pb.extraRowPad", "12");
  auto pb = PixelBuffer::create(kPixelFormatBGRA, 10, 4).buffer;
  // Fills the rows with a marker value, padding included, so that a write past the tenth pixel can
  // be seen afterwards.
  for (size_t y = 0; y < 4; ++y) std::memset(pb->baseAddress() + y * pb->bytesPerRow(), 7, pb->bytesPerRow());
  {
    // The context lives in its own block and is never flushed here, so its drawing has to be in
    // the buffer once it is destroyed, before the rows are read.
    auto ctx = BitmapContext::create(*pb);
    ASSERT_TRUE(ctx);
    ctx->setFillColor(kRed);
    ctx->fillRect({{0, 0}, {10, 4}});
  }
  for (size_t y = 0; y < 4; ++y) {
    const uint8_t* row = pb->baseAddress() + y * pb->bytesPerRow();
    EXPECT_EQ(row[9 * 4 + 2], 255) << y;
    EXPECT_EQ(row[10 * 4], 7) << y;  // the pad after the picture is untouched
  }
  knob::clear("media.pb.extraRowPad");
  EXPECT_FALSE(BitmapContext::create(*PixelBuffer::create(kPixelFormat420v, 4, 4).buffer));
  Bytes mem(64);
  // Four pixels need 16 bytes a row, so 15 is refused. The call below passes 16, and its refusal
  // comes from the knob, which stops RGBABitmap as well.
  EXPECT_FALSE(BitmapContext::create(mem.data(), 4, 4, 15));
  knob::set("media.draw.context", "fail");
  EXPECT_FALSE(BitmapContext::create(mem.data(), 4, 4, 16));
  EXPECT_FALSE(RGBABitmap::create(4, 4));
  knob::clearAll();
}

}  // namespace
}  // namespace plat::media
