// What the stream command records: the test-window and other-window
// checks, the cut of the frame log into row ranges (windows that overlap or
// touch, hold no row, lie before or after every row), the cut log's single
// header, and the dirty file.

#include "diagnostics/stream_results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelio {
namespace {

plat::Value window(int64_t pid, int64_t number, std::vector<int64_t> b) {
  return plat::Value(plat::Dict{{"owner", "x"},
                                {"pid", pid},
                                {"number", number},
                                {"layer", 0},
                                {"bounds", plat::Array{b[0], b[1], b[2], b[3]}}});
}

TEST(StreamResults, TestWindowsMustLieWithinTheDisplay) {
  const plat::Rect display{{1512, 0}, {800, 500}};
  plat::Array list = {window(10, 1, {1512, 0, 800, 500}), window(11, 2, {0, 0, 100, 100}),
                      window(10, 3, {1600, 100, 10, 10})};
  TestWindows inside = testWindows(list, 10, display);
  EXPECT_EQ(inside.windows.size(), 2u);  // edges touching from inside count as inside
  EXPECT_TRUE(inside.onlyOnDisplay);

  list.push_back(window(10, 4, {1511, 0, 10, 10}));
  EXPECT_FALSE(testWindows(list, 10, display).onlyOnDisplay);
  TestWindows none = testWindows(list, 99, display);
  EXPECT_TRUE(none.windows.empty());
  EXPECT_FALSE(none.onlyOnDisplay);
}

TEST(StreamResults, OtherWindowsCheckedLeaveOutOnlyTheAgentsOwn) {
  plat::Array first = {window(1, 1, {0, 0, 1, 1}), window(2, 2, {0, 0, 1, 1}), window(3, 3, {0, 0, 1, 1}),
                       window(1, 4, {0, 0, 1, 1})};
  EXPECT_EQ(otherWindowsChecked(first, 1), 2);
  EXPECT_EQ(otherWindowsChecked({}, 1), 0);
}

// Row r arrived at 100 + 10 r ns; row 0's first-10-s window covers every
// row unless the test shifts the rows far apart.
struct CutCase {
  const char* name;
  std::vector<uint64_t> arrivals;
  std::vector<std::pair<uint64_t, uint64_t>> windows;
  std::vector<RowRange> want;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class FrameLogCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(FrameLogCut, RowRanges) {
  const CutCase& c = GetParam();
  auto ranges = frameLogRanges(c.windows, int64_t(c.arrivals.size()),
                               [&](int64_t r) { return c.arrivals[size_t(r)]; });
  EXPECT_EQ(ranges, c.want);
}

constexpr uint64_t kS = 1'000'000'000;

// Rows 0-4 in the first second, rows 5-39 one a second from 20 s on.
std::vector<uint64_t> longRun() {
  std::vector<uint64_t> a = {kS, kS + 1, kS + 2, kS + 3, kS + 4};
  for (uint64_t i = 0; i < 35; ++i) a.push_back((20 + i) * kS);
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Windows, FrameLogCut,
    ::testing::Values(
        CutCase{"NoRows", {}, {{0, 100}}, {}},
        CutCase{"OnlyTheFirstTenSeconds", longRun(), {}, {{0, 5}}},
        CutCase{"TenSecondsIncludedAtTheirEnd", {kS, 11 * kS, 11 * kS + 1}, {}, {{0, 2}}},
        CutCase{"AnEventWindow", longRun(), {{25 * kS, 29 * kS}}, {{0, 5}, {10, 15}}},
        CutCase{"OverlappingWindowsMerge", longRun(), {{25 * kS, 29 * kS}, {27 * kS, 32 * kS}}, {{0, 5}, {10, 18}}},
        // [10, 20) and [20, 30) touch: one range.
        CutCase{"TouchingRangesMerge", longRun(), {{34 * kS, 44 * kS}, {25 * kS, 33 * kS}}, {{0, 5}, {10, 30}}},
        CutCase{"AWindowWithoutRowsAddsNothing", longRun(), {{15 * kS, 19 * kS}}, {{0, 5}}},
        CutCase{"AWindowBeforeEveryRowAddsNothing", longRun(), {{0, kS - 1}}, {{0, 5}}},
        CutCase{"AWindowAfterEveryRowAddsNothing", longRun(), {{100 * kS, 200 * kS}}, {{0, 5}}},
        CutCase{"ThreeRanges", longRun(), {{22 * kS, 23 * kS}, {40 * kS, 41 * kS}}, {{0, 5}, {7, 9}, {25, 27}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamResults, TheCutLogHasOneHeader) {
  StreamLog log(40, 2);
  for (int i = 0; i < 30; ++i) {
    auto r = log.claim();
    ASSERT_TRUE(r);
    log.arrival.publish(*r, uint64_t(100 + *r));
  }
  std::string text = cutFrameLog(log, {{0, 2}, {10, 12}, {20, 21}});
  size_t headers = 0, lines = 0;
  for (size_t at = 0; (at = text.find("row,phase", at)) != std::string::npos; ++at) ++headers;
  for (char ch : text) lines += ch == '\n';
  EXPECT_EQ(headers, 1u);
  EXPECT_EQ(lines, 1u + 5u);
  EXPECT_EQ(text.rfind("row,phase", 0), 0u);
  EXPECT_NE(text.find("\n10,"), std::string::npos);
  EXPECT_NE(text.find("\n20,"), std::string::npos);
  EXPECT_EQ(cutFrameLog(log, {}), "");
  EXPECT_EQ(rangesJSON({{0, 2}, {10, 12}}),
            (plat::Array{plat::Array{int64_t{0}, int64_t{2}}, plat::Array{int64_t{10}, int64_t{12}}}));
}

TEST(StreamResults, TheDirtyFile) {
  EXPECT_EQ(dirtyFileText({}), "row,dirty_px\n");
  EXPECT_EQ(dirtyFileText({{12, "0:0:16:16"}, {3, "1:2:3:4;5:6:7:8"}}),
            "row,dirty_px\n3,1:2:3:4;5:6:7:8\n12,0:0:16:16\n");
}

}  // namespace
}  // namespace pelio
