/*
 * Computes the run's window checks and the text of its files from values passed in, keeping no
 * state between calls. A frame log is cut in two steps: frameLogRanges turns time windows into
 * half-open row ranges, then cutFrameLog writes those rows and rangesJSON reports them, so both
 * must get the same ranges.
 */
#include "diagnostics/stream_results.h"

#include <algorithm>
#include <optional>


namespace pelio {
namespace {

// Empty for a missing or non-integer member, which equals no pid: such a window is not the
// helper's, but does count as another process's.
std::optional<int64_t> intMember(const plat::Value& v, std::string_view key) {
  const plat::Value* m = v.find(key);
  return m ? m->asInt() : std::nullopt;
}

// A window's [x, y, w, h] lies within the rectangle (edges included).
bool boundsWithin(const plat::Value& window, const plat::Rect& r) {
  const plat::Value* b = window.find("bounds");
  const plat::Array* list = b ? b->asArray() : nullptr;
  // Bounds that cannot be read count as outside, so they fail the check.
  if (list == nullptr || list->size() != 4) return false;
  double n[4];
  for (size_t i = 0; i < 4; ++i) {
    auto v = (*list)[i].asNumber();
    if (!v) return false;
    n[i] = *v;
  }
  return n[0] >= r.minX() && n[1] >= r.minY() && n[0] + n[2] <= r.maxX() && n[1] + n[3] <= r.maxY();
}

}  // namespace

TestWindows testWindows(const plat::Array& snapshot, pid_t helper, const plat::Rect& display) {
  TestWindows out;
  for (const plat::Value& w : snapshot)
    if (intMember(w, "pid") == int64_t{helper}) out.windows.push_back(w);
  // all_of is true for an empty list, hence the separate test for at least one window.
  out.onlyOnDisplay = !out.windows.empty() && std::all_of(out.windows.begin(), out.windows.end(), [&](const auto& w) {
                        return boundsWithin(w, display);
                      });
  return out;
}

int64_t otherWindowsChecked(const plat::Array& first, pid_t agent) {
  return std::count_if(first.begin(), first.end(),
                       [agent](const plat::Value& w) { return intMember(w, "pid") != int64_t{agent}; });
}

std::vector<RowRange> frameLogRanges(std::vector<std::pair<uint64_t, uint64_t>> windows, int64_t count,
                                     const std::function<uint64_t(int64_t)>& arrival) {
  if (count > 0) {
    uint64_t first = arrival(0);
    // Stops at the maximum, since a wrapped sum would put the window's end before its start.
    uint64_t end = first > UINT64_MAX - kFirstRowsWindowNs ? UINT64_MAX : first + kFirstRowsWindowNs;
    windows.emplace_back(first, end);
  }
  // With starts ascending, a new range can only meet the last one kept, so the merge below looks
  // at no other.
  std::stable_sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RowRange> ranges;
  for (const auto& [start, end] : windows) {
    int64_t first = 0;
    while (first < count && arrival(first) < start) ++first;
    int64_t last = first;
    while (last < count && arrival(last) <= end) ++last;
    // Ends are exclusive, so [0, 5) and [5, 9) touch and become [0, 9). The max keeps a longer
    // earlier range whole when the new one lies inside it.
    if (!ranges.empty() && ranges.back().second >= first) {
      ranges.back().second = std::max(ranges.back().second, last);
    } else if (first < last) {
      ranges.emplace_back(first, last);
    }
  }
  return ranges;
}

std::string cutFrameLog(const StreamLog& log, const std::vector<RowRange>& ranges) {
  std::string out;
  for (const RowRange& r : ranges) {
    std::string text = log.csv(r);
    // Each csv text brings its own header line, so it is cut from every text after the first.
    if (!out.empty()) {
      size_t eol = text.find('\n');
      text.erase(0, eol == std::string::npos ? text.size() : eol + 1);
    }
    out += text;
  }
  return out;
}

plat::Array rangesJSON(const std::vector<RowRange>& ranges) {
  plat::Array out;
  for (const RowRange& r : ranges) out.emplace_back(plat::Array{plat::Value(r.first), plat::Value(r.second)});
  return out;
}

std::string dirtyFileText(const std::map<int64_t, std::string>& dirty) {
  std::string out(kDirtyHeader);
  for (const auto& [row, rects] : dirty) out += std::to_string(row) + "," + rects + "\n";
  return out;
}

}  // namespace pelio
