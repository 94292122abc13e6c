#pragma once

// What the "stream" command records besides its measurements: the
// test-window and moved-window checks, and the files "stream-frames.csv"
// (the pipeline's frame log, whole or cut down to the rows around the
// capture monitor's events) and "dirty-after-motion.csv".
//
//   auto ranges = frameLogRanges(windows, log.count(), [&](int64_t r) { return log.arrival.acquire(r); });
//   writeFileReplacing(dir / kStreamFramesFile, cutFrameLog(log, ranges));
//
// Threads: pure functions over values, except where a snapshot is taken
// (windowSnapshot reads the window server afresh); the command's task only.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/geometry.h"
#include "platform/core/value.h"
#include "stream/stream_log.h"

namespace pelio {

inline constexpr std::string_view kStreamFramesFile = "stream-frames.csv";
inline constexpr std::string_view kDirtyFile = "dirty-after-motion.csv";
inline constexpr std::string_view kDirtyHeader = "row,dirty_px\n";
inline constexpr std::string_view kMotionLogFile = "motion.log";
inline constexpr std::string_view kSummaryFile = "summary.json";
// The cut log always keeps the first 10 s of the run.
inline constexpr uint64_t kFirstRowsWindowNs = 10'000'000'000;

// The helper's on-screen windows of `snapshot` (in its order) and whether
// there is at least one and every one lies within `display` (an edge
// touching from inside counts as inside).
struct TestWindows {
  plat::Array windows;
  bool onlyOnDisplay = false;
};
TestWindows testWindows(const plat::Array& snapshot, pid_t helper, const plat::Rect& display);

// The entries of the first window list that another process owns.
int64_t otherWindowsChecked(const plat::Array& first, pid_t agent);

using RowRange = std::pair<int64_t, int64_t>;  // [first, end)

// The row ranges of a cut frame log: the windows (start, end) in host ns
// plus the first 10 s from row 0's arrival, sorted by start (stable), each
// turned into the rows whose arrival lies within it and merged where ranges
// overlap or touch; a window without a row adds nothing. `count` rows are in
// use; arrival(r) is row r's arrival in ns.
std::vector<RowRange> frameLogRanges(std::vector<std::pair<uint64_t, uint64_t>> windows, int64_t count,
                                     const std::function<uint64_t(int64_t)>& arrival);

// The log's text for the ranges, the header once at the top; empty without
// a range.
std::string cutFrameLog(const StreamLog& log, const std::vector<RowRange>& ranges);

// [[first, end], ...], for "frameLogRows".
plat::Array rangesJSON(const std::vector<RowRange>& ranges);

// "row,dirty_px", then "<row>,<rectangles>" per row, ascending.
std::string dirtyFileText(const std::map<int64_t, std::string>& dirty);

}  // namespace pelio
