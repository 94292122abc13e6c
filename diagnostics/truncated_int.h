#pragma once

// Truncation toward zero of numbers that reach the diagnostics from the
// window server or the capture service (rectangles, window bounds). They
// are finite in practice, but nothing bounds them, and converting a NaN or
// an out-of-range double to an integer is undefined: NaN reads as 0 and
// values past the 64-bit range stop just inside its ends.
//
//   truncatedInt(10.7)   // 10
//   truncatedInt(-10.7)  // -10
//
// Stateless; any thread.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace pelio {

inline int64_t truncatedInt(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kLimit = 9.2e18;  // inside int64_t, exactly representable
  return static_cast<int64_t>(std::clamp(v, -kLimit, kLimit));
}

}  // namespace pelio
