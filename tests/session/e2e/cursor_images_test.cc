// Cursor images in a running session: the cursor shown at the start goes to
// the sender at once, every later shape follows as a PNG at two pixels per
// point with its hot spot, a shape too large or without an image is skipped
// until the next change, and a capture that draws the cursor itself gets no
// images at all.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "agent/json_output.h"
#include "platform/core/knob.h"
#include "platform/desktop/cursor.h"
#include "tests/session/e2e/session_fixture.h"
#include "tests/support/test_time.h"

namespace pelio::test {
namespace {

// A cursor shape as a process sets it: its pixels, point size and hot spot.
struct Shape {
  uint32_t pxW, pxH;
  double ptW, ptH;
  double hotX, hotY;
};

void setShape(const Shape& s) {
  std::vector<uint8_t> rgba(size_t(s.pxW) * s.pxH * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = uint8_t(i / 4);  // a pattern, so that the PNG is not trivial
    rgba[i + 1] = 0x40;
    rgba[i + 2] = 0xC0;
    rgba[i + 3] = 0xFF;
  }
  ASSERT_TRUE(plat::desk::setCursor(rgba.data(), s.pxW, s.pxH, {s.ptW, s.ptH}, {s.hotX, s.hotY}));
}

// Longer than any delay of an 8 ms poll on the main thread of a busy
// machine, so that each shape is seen on its own and none replaces another
// before a poll looked.
void letTheWatchSee(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The sender's last cursor image: {scale, hotX, hotY, width, height}.
std::vector<int64_t> lastCursor(const plat::Value& summary) {
  const plat::Value* c = summary.find("lastCursor");
  if (c == nullptr || !c->isDict()) return {};
  return {intOf(*c, "scale"), intOf(*c, "hotX"), intOf(*c, "hotY"), intOf(*c, "width"), intOf(*c, "height")};
}

using CursorImagesTest = SessionE2ETest;

TEST_F(CursorImagesTest, TheCursorShownAtTheStartIsSentAtOnce) {
  setShape({48, 48, 24, 24, 3, 4});
  startSender();
  runSession(smallDisplay());
  ASSERT_TRUE(waitStreaming()) << agent_.agentLog();
  letTheWatchSee(wait(1));
  cancel();
  const plat::Value r = result();
  expectTornDown(r, kWithdrawn);
  EXPECT_EQ(intOf(r, "cursorImagesSent"), 1) << jsonString(r);

  const plat::Value summary = senderSummary();
  ASSERT_TRUE(summary.isDict());
  EXPECT_EQ(intOf(summary, "cursors"), 1);
  EXPECT_EQ(lastCursor(summary), (std::vector<int64_t>{2, 6, 8, 48, 48})) << jsonString(summary);
  EXPECT_EQ(intOf(summary, "badMessages"), 0) << jsonString(summary);
}

TEST_F(CursorImagesTest, EveryNewShapeFollowsAndOneTooLargeIsSkipped) {
  startSender();
  runSession(smallDisplay());
  ASSERT_TRUE(waitStreaming()) << agent_.agentLog();
  // The desktop starts with no cursor image of its own: the arrow goes first.
  letTheWatchSee(wait(0.5));
  setShape({40, 40, 20, 20, 10, 10});
  letTheWatchSee(wait(0.5));
  setShape({600, 40, 300, 20, 0, 0});  // wider than 256 points: never sent
  letTheWatchSee(wait(0.5));
  setShape({64, 64, 32, 32, 7.25, 3.5});
  letTheWatchSee(wait(0.5));
  cancel();
  const plat::Value r = result();
  expectTornDown(r, kWithdrawn);
  EXPECT_EQ(intOf(r, "cursorImagesSent"), 3) << "the arrow, then two of the three shapes: " << jsonString(r);

  const plat::Value summary = senderSummary();
  ASSERT_TRUE(summary.isDict());
  EXPECT_EQ(intOf(summary, "cursors"), 3);
  // Hot spot (7.25, 3.5) points is (14.5, 7) pixels, 14.5 rounding away from zero.
  EXPECT_EQ(lastCursor(summary), (std::vector<int64_t>{2, 15, 7, 64, 64})) << jsonString(summary);
  EXPECT_EQ(intOf(summary, "badMessages"), 0) << jsonString(summary);
  EXPECT_EQ(intOf(summary, "decodeErrors"), 0);
}

TEST_F(CursorImagesTest, AShapeWithoutAnImageIsSkippedUntilTheNextChange) {
  startSender();
  runSession(smallDisplay());
  ASSERT_TRUE(waitStreaming()) << agent_.agentLog();
  letTheWatchSee(wait(0.5));
  plat::knob::set("desk.cursor.image", "none");
  setShape({40, 40, 20, 20, 10, 10});
  letTheWatchSee(wait(0.5));
  // The image is back, but the shape was looked at already: nothing goes
  // out until the window server counts another change.
  plat::knob::clear("desk.cursor.image");
  letTheWatchSee(wait(0.5));
  plat::desk::bumpCursorSeed();
  letTheWatchSee(wait(0.5));
  cancel();
  const plat::Value r = result();
  expectTornDown(r, kWithdrawn);
  EXPECT_EQ(intOf(r, "cursorImagesSent"), 2) << "the arrow, then the shape after the bump: " << jsonString(r);

  const plat::Value summary = senderSummary();
  ASSERT_TRUE(summary.isDict());
  EXPECT_EQ(intOf(summary, "cursors"), 2);
  EXPECT_EQ(lastCursor(summary), (std::vector<int64_t>{2, 20, 20, 40, 40})) << jsonString(summary);
}

TEST_F(CursorImagesTest, ACaptureThatDrawsTheCursorGetsNoImages) {
  startSender();
  plat::Dict args = smallDisplay();
  args["showsCursor"] = plat::Value(true);
  runSession(args);
  ASSERT_TRUE(waitStreaming()) << agent_.agentLog();
  setShape({40, 40, 20, 20, 10, 10});
  letTheWatchSee(wait(0.5));
  cancel();
  const plat::Value r = result();
  expectTornDown(r, kWithdrawn);
  EXPECT_FALSE(has(r, "cursorImagesSent")) << "a cursor watch ran: " << jsonString(r);
  EXPECT_NE(agent_.agentLog().find(", cursor true, main "), std::string::npos);

  const plat::Value summary = senderSummary();
  ASSERT_TRUE(summary.isDict());
  EXPECT_EQ(intOf(summary, "cursors"), 0);
  const plat::Value* config = summary.find("lastConfig");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->find("showsCursor")->asBool(), true);
  EXPECT_GT(intOf(summary, "frames"), 0);
}

}  // namespace
}  // namespace pelio::test
