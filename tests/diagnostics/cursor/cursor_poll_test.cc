// The cursor command's parts in this process: the fingerprint of a cursor,
// the poll's counting of counter and fingerprint changes and of shapes,
// the arguments, the status names and the frame counts of a pass.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "diagnostics/cursor_command.h"
#include "diagnostics/cursor_poll.h"
#include "platform/core/knob.h"
#include "platform/desktop/cursor.h"
#include "platform/desktop/desktop.h"

namespace pelio {
namespace {

using plat::desk::Cursor;
using plat::desk::CursorImage;

CursorImage imageOf(uint32_t w, uint32_t h, std::vector<uint8_t> bytes) {
  CursorImage image;
  image.width = w;
  image.height = h;
  image.bytesPerRow = size_t{w} * 4;
  image.bytes.assign(bytes.begin(), bytes.end());
  return image;
}

// Only the bytes at 0, 7, 14 count: "foo" there gives FNV-1a("foo").
TEST(CursorFingerprint, HashesEverySeventhByteWithFNV1a) {
  std::vector<uint8_t> bytes(15, 0xEE);
  bytes[0] = 'f';
  bytes[7] = 'o';
  bytes[14] = 'o';
  Cursor cursor({16.9, 24.2}, {3.7, -2.9}, imageOf(34, 48, bytes));
  EXPECT_EQ(cursorFingerprint(cursor), (CursorFingerprint{0xdcb27518fed9d577, "34x48 pt 16x24 hot 3,-2"}));
  // Any other byte may change without changing the fingerprint.
  bytes[3] = 0;
  bytes[13] = 0;
  EXPECT_EQ(cursorFingerprint(Cursor({16.9, 24.2}, {3.7, -2.9}, imageOf(34, 48, bytes))).fp, 0xdcb27518fed9d577);
  EXPECT_EQ(cursorFingerprint(Cursor({1, 1}, {0, 0}, imageOf(1, 1, {'a'}))).fp, 0xaf63dc4c8601ec8c);
}

TEST(CursorFingerprint, ACursorWithoutBitmapOrBytesHasNoImage) {
  const CursorFingerprint none{kFingerprintBasis, "no image"};
  EXPECT_EQ(cursorFingerprint(Cursor({16, 16}, {0, 0}, std::nullopt)), none);
  EXPECT_EQ(cursorFingerprint(Cursor({16, 16}, {0, 0}, imageOf(4, 4, {}))), none);
}

// On this process's own desktop, whose cursor the test sets as the helper would.
class CursorPollTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(plat::desk::openDesktop()); }
  void TearDown() override { plat::knob::clearAll(); }

  // A square cursor of `px` pixels at 2 px/pt, filled with `fill`.
  static void setSquare(uint32_t px, uint8_t fill) {
    std::vector<uint8_t> rgba(size_t{px} * px * 4, fill);
    ASSERT_TRUE(plat::desk::setCursor(rgba.data(), px, px, {px / 2.0, px / 2.0}, {1, 1}));
  }
};

TEST_F(CursorPollTest, CountsCounterAndFingerprintChangesAndShapes) {
  setSquare(32, 0x40);
  CursorPoll poll;
  poll.once();  // the first fingerprint: a shape, no change
  EXPECT_EQ(poll.seedChanges(), 0);
  EXPECT_EQ(poll.fpChanges(), 0);
  setSquare(32, 0x40);  // the same image again: the counter moves, the fingerprint does not
  poll.once();
  EXPECT_EQ(poll.seedChanges(), 1);
  EXPECT_EQ(poll.fpChanges(), 0);
  setSquare(48, 0x80);
  setSquare(32, 0x40);  // two sets between polls: one change of each
  poll.once();
  EXPECT_EQ(poll.seedChanges(), 2);
  EXPECT_EQ(poll.fpChanges(), 0);
  setSquare(48, 0x80);
  poll.once();
  setSquare(32, 0x40);
  poll.once();
  EXPECT_EQ(poll.seedChanges(), 4);
  EXPECT_EQ(poll.fpChanges(), 2);
  EXPECT_EQ(poll.shapes(), (std::map<std::string, int64_t>{{"32x32 pt 16x16 hot 1,1", 2},
                                                           {"48x48 pt 24x24 hot 1,1", 1}}));
  EXPECT_EQ(poll.seedCost().size(), 5u);
  EXPECT_EQ(poll.curCost().size(), 5u);
  EXPECT_EQ(poll.fpCost().size(), 5u);
  for (double us : poll.seedCost()) EXPECT_GE(us, 0);
}

TEST_F(CursorPollTest, APollWithoutCursorTimesOnlyTheTwoQueries) {
  CursorPoll poll;
  plat::knob::set("desk.cursor.none", "1");
  poll.once();
  EXPECT_EQ(poll.seedCost().size(), 1u);
  EXPECT_EQ(poll.curCost().size(), 1u);
  EXPECT_TRUE(poll.fpCost().empty());
  EXPECT_TRUE(poll.shapes().empty());
}

// "no image" first counts as a shape and no change; after a bitmap, as both.
TEST_F(CursorPollTest, NoImageIsAShapeOfItsOwn) {
  setSquare(32, 0x40);
  CursorPoll poll;
  plat::knob::set("desk.cursor.image", "none", 1);
  poll.once();
  poll.once();
  plat::knob::set("desk.cursor.image", "none", 1);
  poll.once();
  EXPECT_EQ(poll.fpChanges(), 2);
  EXPECT_EQ(poll.shapes(), (std::map<std::string, int64_t>{{"no image", 2}, {"32x32 pt 16x16 hot 1,1", 1}}));
}

TEST(CursorArgs, KindsDefaultsAndTheRangeOfSeconds) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    plat::Dict args;
    double seconds;  // -1: refused
    bool activate;
  };
  for (const Case& c : std::vector<Case>{
           {{}, 5, false},
           {{{"seconds", 0.5}, {"activate", true}}, 0.5, true},
           {{{"seconds", int64_t{0}}}, 0, false},
           {{{"seconds", int64_t{600}}}, 600, false},
           {{{"seconds", "7"}, {"activate", int64_t{1}}}, 5, false},  // other kinds take the defaults
           {{{"seconds", -0.01}}, -1, false},
           {{{"seconds", 600.5}}, -1, false},
           {{{"seconds", inf}}, -1, false},
           {{{"seconds", nan}}, -1, false},
       }) {
    auto parsed = parseCursorArgs(c.args);
    if (c.seconds < 0) {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      EXPECT_EQ(std::get<std::string>(parsed), "invalid argument seconds");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<CursorArgs>(parsed));
    const auto& a = std::get<CursorArgs>(parsed);
    EXPECT_EQ(a.seconds, c.seconds);
    EXPECT_EQ(a.activate, c.activate);
    EXPECT_EQ(a.raw, c.args);
  }
  auto vd = std::get<CursorArgs>(parseCursorArgs({{"vd", plat::Array{}}}));
  EXPECT_TRUE(vd.vd.empty());
  EXPECT_EQ(cursorSteps(0), 0);
  EXPECT_EQ(cursorSteps(0.5), 60);
  EXPECT_EQ(cursorSteps(600), 72000);
}

TEST(CursorPasses, StatusNames) {
  const std::map<int, std::string> names{{0, "complete"}, {1, "idle"},    {2, "blank"}, {3, "suspended"},
                                         {4, "started"},  {5, "stopped"}, {6, "s6"},    {-1, "s-1"}};
  for (const auto& [status, name] : names) EXPECT_EQ(frameStatusName(static_cast<int8_t>(status)), name);
}

// Only the used rows of the movement count, by status name.
TEST(CursorPasses, FramesDuringMovementCountsPhaseOneRows) {
  FrameLog log(8);
  const int8_t phases[] = {0, 1, 1, 1, 1, 2};
  const int8_t statuses[] = {0, 0, 1, -1, 0, 0};
  for (size_t r = 0; r < 6; ++r) {
    size_t i = *log.claim();
    log.phase[i] = phases[r];
    log.status[i] = statuses[r];
  }
  log.phase[7] = 1;  // beyond the used rows
  EXPECT_EQ(framesDuringMovement(log), (plat::Dict{{"complete", int64_t{2}}, {"idle", int64_t{1}}, {"s-1", int64_t{1}}}));
  EXPECT_TRUE(framesDuringMovement(FrameLog(4)).empty());
}

}  // namespace
}  // namespace pelio
