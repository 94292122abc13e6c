#pragma once

// A rational time stamp, the stand-in for the media host clock's time values:
// value / timescale seconds. An invalid value stands for "no time".

#include <cstdint>

namespace plat::clock {

struct TimeValue {
  int64_t value = 0;
  int32_t timescale = 0;
  bool valid = false;

  // value / timescale; 0 for an invalid value or a timescale of 0.
  double seconds() const {
    if (!valid || timescale == 0) return 0.0;
    return static_cast<double>(value) / static_cast<double>(timescale);
  }

  static constexpr TimeValue make(int64_t value, int32_t timescale) {
    return TimeValue{value, timescale, true};
  }

  friend bool operator==(const TimeValue&, const TimeValue&) = default;
};

constexpr TimeValue kInvalidTime{};
constexpr int32_t kNanosecondTimescale = 1'000'000'000;

}  // namespace plat::clock
