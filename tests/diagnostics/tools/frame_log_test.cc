// The per-frame table: its fixed rows and their initial values, and the
// text of "frames.csv" for the kinds of rows a capture leaves.

#include "diagnostics/frame_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pelio {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(FrameLogTest, AnEmptyLogIsTheHeaderAlone) {
  FrameLog log(10);
  EXPECT_EQ(log.cap(), 10);
  EXPECT_EQ(log.n(), 0);
  EXPECT_EQ(log.csv(),
            "i,phase,status,display_time,arrival,pts,submit,enc_out,read_done,enc_bytes,enc_status,key,counter,"
            "ndirty,dirty,extra\n");
  FrameLog none(0);
  EXPECT_EQ(none.claim(), std::nullopt);
  EXPECT_EQ(none.csv(), kFrameLogHeader);
  FrameLog negative(-5);
  EXPECT_EQ(negative.cap(), 0);
  EXPECT_EQ(negative.claim(), std::nullopt);
}

TEST(FrameLogTest, RowsOfEachKindRenderTheirSixteenFields) {
  FrameLog log(8);

  // An idle sample: the status and times the capture had, nothing else.
  size_t idle = *log.claim();
  log.phase[idle] = 2;
  log.status[idle] = 1;
  log.arrival[idle] = 5000;
  log.pts[idle] = 4900;
  log.displayTime[idle] = 4800;

  // A sample without frame information: status stays -1.
  size_t bare = *log.claim();
  log.arrival[bare] = 6000;

  // A complete, encoded key frame with its code, dirty rectangles and extra text.
  size_t full = *log.claim();
  log.phase[full] = -3;
  log.status[full] = 0;
  log.displayTime[full] = std::numeric_limits<uint64_t>::max();
  log.arrival[full] = 7000;
  log.pts[full] = 6990;
  log.submit[full] = 7010;
  log.encOut[full] = 7500;
  log.readDone[full] = 7020;
  log.encBytes[full] = 123456;
  log.encStatus[full] = 0;
  log.key[full] = true;
  log.counter[full] = 16777215;
  log.dirty[full] = {plat::Rect{{0, 0}, {1512, 982}}, plat::Rect{{10.7, -3.9}, {99.9, 0.5}}};
  log.extra[full] = "cr=1512x982 sf=2.0 cs=1.0 pb=3024x1964";

  // A complete frame whose dirty list was there but empty, whose encode
  // failed at once.
  size_t empty = *log.claim();
  log.status[empty] = 0;
  log.encStatus[empty] = -12903;
  log.counter[empty] = 0;
  log.dirty[empty] = {};
  log.extra[empty] = "pb=8x8";

  const std::vector<std::string> expected = {
      std::string(kFrameLogHeader.substr(0, kFrameLogHeader.size() - 1)),
      "0,2,1,4800,5000,4900,0,0,0,0,0,0,-1,-1,,",
      "1,0,-1,0,6000,0,0,0,0,0,0,0,-1,-1,,",
      "2,-3,0,18446744073709551615,7000,6990,7010,7500,7020,123456,0,1,16777215,2,0:0:1512:982;10:-3:99:0,"
      "cr=1512x982 sf=2.0 cs=1.0 pb=3024x1964",
      "3,0,0,0,0,0,0,0,0,0,-12903,0,0,0,,pb=8x8",
  };
  EXPECT_EQ(lines(log.csv()), expected);
  EXPECT_EQ(log.csv().back(), '\n');
}

TEST(FrameLogTest, AFullLogTakesNoMoreRows) {
  FrameLog log(3);
  for (int i = 0; i < 3; ++i) {
    std::optional<size_t> row = log.claim();
    ASSERT_EQ(row, size_t(i));
    log.arrival[*row] = 100 + i;
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(log.claim(), std::nullopt);
  EXPECT_EQ(log.n(), 3);
  const std::vector<std::string> rows = lines(log.csv());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3], "2,0,-1,0,102,0,0,0,0,0,0,0,-1,-1,,");
}

TEST(FrameLogTest, RectanglesTruncateTowardZeroAndNumbersWithoutAnIntegerStayInRange) {
  struct Case {
    plat::Rect rect;
    std::string text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {{{10.7, 20.2}, {99.9, 0.99}}, "10:20:99:0"},
      {{{-10.7, -0.5}, {1.0, 2.0}}, "-10:0:1:2"},
      {{{std::nan(""), inf}, {-inf, 1e300}}, "0:9200000000000000000:-9200000000000000000:9200000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FrameLog log(1);
    size_t row = *log.claim();
    log.dirty[row] = {c.rect};
    EXPECT_EQ(lines(log.csv()).at(1), "0,0,-1,0,0,0,0,0,0,0,0,0,-1,1," + c.text + ",");
  }
}

// The capture's queue and the encoder's output thread fill the same rows
// at once, each its own columns (the sanitizer build sees any shared word).
TEST(FrameLogTest, TheCaptureAndTheEncoderFillOneRowsColumnsAtOnce) {
  constexpr int kRows = 4096;
  FrameLog log(kRows);
  for (int i = 0; i < kRows; ++i) log.claim();
  std::thread encoder([&] {
    for (size_t i = 0; i < kRows; ++i) {
      log.encOut[i] = i;
      log.encBytes[i] = int32_t(i);
      log.key[i] = i % 2 == 0;
      log.encStatus[i] = 0;
    }
  });
  for (size_t i = 0; i < kRows; ++i) {
    log.submit[i] = i;
    log.counter[i] = int64_t(i);
    log.readDone[i] = i;
    log.status[i] = 0;
  }
  encoder.join();
  const std::vector<std::string> rows = lines(log.csv());
  ASSERT_EQ(rows.size(), size_t(kRows) + 1);
  EXPECT_EQ(rows[2], "1,0,0,0,0,0,1,1,1,1,0,0,1,-1,,");
  EXPECT_EQ(rows[3], "2,0,0,0,0,0,2,2,2,2,0,1,2,-1,,");
}

}  // namespace
}  // namespace pelio
