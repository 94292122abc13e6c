#include "stream/capture_options.h"

#include <cmath>
#include <cstdint>

#include "agent/four_cc.h"

namespace pelio {
namespace {

// Rounded to the nearest nanosecond; not positive (or NaN) means no limit,
// and an interval past the 64-bit range is held at its end.
int64_t intervalNs(double seconds) {
  if (!(seconds > 0)) return 0;
  double ns = seconds * plat::clock::kNanosecondTimescale;
  if (ns >= 9.2e18) return INT64_MAX;
  return std::llround(ns);
}

}  // namespace

plat::cap::StreamConfiguration CaptureOptions::configuration(std::optional<int64_t> depth) const {
  plat::cap::StreamConfiguration config;
  config.width = width;
  config.height = height;
  config.minimumFrameInterval = plat::clock::TimeValue::make(intervalNs(minFrameInterval), plat::clock::kNanosecondTimescale);
  config.showsCursor = showsCursor;
  config.queueDepth = depth.value_or(queueDepth);
  config.pixelFormat = fourCC(pixelFormat);
  config.scalesToFit = false;
  config.capturesAudio = false;
  config.colorSpaceName = std::string(plat::cap::kColorSpaceSRGB);
  if (pixelFormat == "420v" || pixelFormat == "420f") {
    config.colorMatrix = std::string(plat::cap::kColorMatrixITU_R_709_2);
  } else {
    config.colorMatrix.reset();
  }
  return config;
}

}  // namespace pelio
