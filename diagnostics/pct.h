#pragma once

// The percentile summary of the diagnostic commands and the encoder
// self-test: count, median, 95th and 99th percentile and maximum of a list
// of numbers, each percentile one of the values themselves (the one at
// index trunc(q × (n − 1) + 0.5) of the sorted list), never interpolated.
//
//   plat::Dict d = pct({1, 2, 3, 4});   // {"n": 4.0, "p50": 3, "p95": 4, "p99": 4, "max": 4}
//   pct({}).empty();                     // true
//
// Stateless; any thread. The input is not changed.

#include <string_view>
#include <vector>

#include "platform/core/value.h"

namespace pelio {

inline constexpr std::string_view kPctCount = "n";
inline constexpr std::string_view kPctP50 = "p50";
inline constexpr std::string_view kPctP95 = "p95";
inline constexpr std::string_view kPctP99 = "p99";
inline constexpr std::string_view kPctMax = "max";

// {"n", "p50", "p95", "p99", "max"} as floating-point numbers; empty for
// an empty list. NaN values sort after every number, so they show only in
// the upper percentiles.
plat::Dict pct(const std::vector<double>& values);

}  // namespace pelio
