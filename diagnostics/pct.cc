#include "diagnostics/pct.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

namespace pelio {

namespace {

// A strict weak order even with NaN in the list (plain < is not one, and
// std::sort on it is undefined): NaN goes last.
bool before(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace

plat::Dict pct(const std::vector<double>& values) {
  if (values.empty()) return {};
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end(), before);
  const size_t n = sorted.size();
  auto at = [&](double q) {
    const auto index = static_cast<size_t>(q * static_cast<double>(n - 1) + 0.5);
    return sorted[std::min(n - 1, index)];
  };
  return {{std::string(kPctCount), static_cast<double>(n)},
          {std::string(kPctP50), at(0.5)},
          {std::string(kPctP95), at(0.95)},
          {std::string(kPctP99), at(0.99)},
          {std::string(kPctMax), sorted.back()}};
}

}  // namespace pelio
