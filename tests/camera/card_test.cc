/*
 * Renders the card at several sizes and probes single pixels, to pin down where each part of the
 * glyph lies and which colour it has. The probe table gives positions relative to the height and
 * the centre line, so one table serves each size; at() turns such a position into a memory address
 * and expectColour() compares the result. Forced failures check that no buffer lock is left held.
 */
#include "camera/card.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/core/knob.h"

namespace pelio::camera {
namespace {

struct Rgb {
  int r, g, b;
};

// The pixel covering (x, yUp) in the picture's y-up coordinates.
Rgb at(const plat::media::PixelBuffer& pb, double x, double yUp) {
  // Memory rows run from the top, so y is flipped: at height 720, y 388.8 falls in row 720 - 1 -
  // 388 = 331.
  size_t row = pb.height() - 1 - static_cast<size_t>(std::floor(yUp));
  // Rows are stepped by bytesPerRow, since a pixel buffer may pad its rows beyond width * 4.
  const uint8_t* p = pb.baseAddress() + row * pb.bytesPerRow() + static_cast<size_t>(x) * 4;
  EXPECT_EQ(p[3], 255);
  // The bytes lie in memory as blue, green, red, alpha, so they are swapped into Rgb order here.
  return {p[2], p[1], p[0]};
}

void expectColour(Rgb got, const plat::media::Color& want, const char* where) {
  EXPECT_NEAR(got.r, std::lround(want.r * 255), 1) << where;
  EXPECT_NEAR(got.g, std::lround(want.g * 255), 1) << where;
  EXPECT_NEAR(got.b, std::lround(want.b * 255), 1) << where;
}

// Probe points as multiples of the height, relative to the centre line.
struct Probe {
  const char* where;
  double dx, y;  // x = cx + dx·h, y = y·h (upward)
  const plat::media::Color* colour;
};

// For example, the left dot at 1280x720 is probed at x = 640 - 0.045 * 720 = 607.6 and y = 0.30 *
// 720 = 216.
const Probe kProbes[] = {
    {"body, left of the lens", -0.14, 0.46, &Card::light},
    {"body, right edge inside", 0.155, 0.60, &Card::light},
    {"left of the body", -0.17, 0.54, &Card::background},
    {"below the body", 0.0, 0.43, &Card::background},
    {"lens ring", 0.0, 0.54 + 0.055, &Card::background},
    {"lens centre", 0.0, 0.54, &Card::light},
    {"viewfinder", 0.0, 0.66, &Card::light},
    {"above the viewfinder", 0.0, 0.68, &Card::background},
    {"beside the viewfinder", 0.07, 0.66, &Card::background},
    {"left dot", -0.045, 0.30, &Card::accent},
    {"middle dot", 0.0, 0.30, &Card::accent},
    {"right dot", 0.045, 0.30, &Card::accent},
    {"between the dots", 0.0225, 0.30, &Card::background},
    {"below the dots", 0.0, 0.28, &Card::background},
};

TEST(Card, GlyphAtEveryFormatSize) {
  struct Size {
    size_t w, h;
  };
  // The 2560x720 case has the height of the first but twice its width: a glyph scaled by width
  // would miss the probes, one scaled by height only moves its centre to x 1280.
  for (Size s : {Size{1280, 720}, Size{1920, 1080}, Size{2560, 720}}) {
    auto pb = Card::render(s.w, s.h);
    ASSERT_TRUE(pb);
    EXPECT_EQ(pb->pixelFormat(), plat::media::kPixelFormatBGRA);
    EXPECT_EQ(pb->width(), s.w);
    EXPECT_EQ(pb->height(), s.h);
    EXPECT_EQ(pb->lockCount(), 0);
    double h = static_cast<double>(s.h), cx = static_cast<double>(s.w) / 2;
    for (const Probe& p : kProbes) {
      SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
      expectColour(at(*pb, cx + p.dx * h, p.y * h), *p.colour, p.where);
    }
    expectColour(at(*pb, 5, 5), Card::background, "corner");
    expectColour(at(*pb, static_cast<double>(s.w) - 5, h - 5), Card::background, "far corner");
  }
}

TEST(Card, ExactEdgesAt720p) {
  auto pb = Card::render(1280, 720);
  ASSERT_TRUE(pb);
  // The body spans x 524.8…755.2 and y 316.8…460.8 (upward).
  expectColour(at(*pb, 530, 400), Card::light, "body left");
  // The edge is at 640 - 0.16 * 720 = 524.8, so x 522 is just outside and 530 just inside.
  expectColour(at(*pb, 522, 400), Card::background, "just left of the body");
  expectColour(at(*pb, 750, 400), Card::light, "body right");
  expectColour(at(*pb, 757, 400), Card::background, "just right of the body");
  expectColour(at(*pb, 600, 318), Card::light, "body bottom");
  expectColour(at(*pb, 600, 315), Card::background, "just below the body");
  expectColour(at(*pb, 640, 388.8), Card::light, "lens centre (640, 388.8)");
  expectColour(at(*pb, 640, 216), Card::accent, "middle dot (640, 216)");
  // In memory, rows from the top: the dots lie below the body.
  size_t dotRow = 720 - 1 - 216, bodyRow = 720 - 1 - 400;
  EXPECT_GT(dotRow, bodyRow);
}

// A buffer, lock or drawing context that cannot be had gives no card, and
// leaves no lock behind.
TEST(Card, FailuresGiveNoCardAndNoLockLeft) {
  const char* knobs[] = {"media.pb.create", "media.pb.lock", "media.draw.context"};
  for (const char* knob : knobs) {
    // Clears the counts so that the audit below covers this one render.
    plat::media::resetLockAudit();
    plat::knob::set(knob, "fail");
    EXPECT_FALSE(Card::render(1280, 720)) << knob;
    plat::knob::clear(knob);
    auto audit = plat::media::lockAudit();
    EXPECT_EQ(audit.outstanding, 0) << knob;
    EXPECT_EQ(audit.underflows, 0) << knob;
  }
  // With the knobs cleared the same call succeeds, so the failures above came from the knobs.
  EXPECT_TRUE(Card::render(1280, 720));
}

}  // namespace
}  // namespace pelio::camera
