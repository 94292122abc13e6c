#pragma once

// The capture settings of one stream and the stream configuration made from
// them. A plain value.
//
//   CaptureOptions opts{.pixelFormat = "BGRA", .width = 1920, .height = 1080};
//   auto config = opts.configuration(1);   // queue depth 1 instead of 3
//
// configuration() sets every field of the platform's configuration, since
// the platform's own defaults (cursor shown, depth 8, BGRA...) differ.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/capture/stream_configuration.h"

namespace pelio {

struct CaptureOptions {
  std::string pixelFormat = "420v";  // four-character code of the frames
  int64_t width = 3024;
  int64_t height = 1890;
  double fps = 120.0;                 // carried for callers, not configured
  double minFrameInterval = 1.0 / 120;  // seconds; 0 or less: no limit
  int64_t queueDepth = 3;
  bool showsCursor = false;

  // width, height, minimum interval (timescale 1e9, zero when not
  // positive), cursor, `depth` or queueDepth, fourCC(pixelFormat), no
  // scaling, no audio, sRGB, and the BT.709 matrix for "420v"/"420f" only.
  plat::cap::StreamConfiguration configuration(std::optional<int64_t> depth = std::nullopt) const;
};

}  // namespace pelio
