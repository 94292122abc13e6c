#include "peers/drawer/drawer_path.h"

#include <cmath>

namespace pelio::peers {
namespace {

// Distance `travelled` folded into [0, range]: there and back again.
double bounce(double travelled, double range) {
  if (!(range > 0) || !std::isfinite(travelled)) return 0;
  double m = std::fmod(std::fabs(travelled), 2 * range);
  return m <= range ? m : 2 * range - m;
}

}  // namespace

plat::Point pathOrigin(const plat::Rect& display, const plat::Size& window, double seconds) {
  return {display.minX() + bounce(seconds * kPathSpeedX, display.size.width - window.width),
          display.minY() + bounce(seconds * kPathSpeedY, display.size.height - window.height)};
}

}  // namespace pelio::peers
