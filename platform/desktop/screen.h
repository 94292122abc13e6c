#pragma once

// The application's screens: one per on-line display that has a current
// mode, in display order. Frames are global points with a bottom-left
// origin, y flipped against the main display (y up).
//
// Knob: desk.screen.<id>=absent|numberMissing|numberNotNumber

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/core/geometry.h"
#include "platform/core/value.h"

namespace plat::desk {

inline constexpr std::string_view kScreenNumberKey = "NSScreenNumber";

struct Screen {
  Value deviceDescription;  // a dict; kScreenNumberKey = the display id
  int64_t maximumFramesPerSecond = 0;
  double minimumRefreshInterval = 0;  // s
  double maximumRefreshInterval = 0;  // s
  double displayUpdateGranularity = 0;  // s
  Rect frame;
  double backingScaleFactor = 1;
};

// Meant for the main thread, as the original's screen list; safe on any.
std::vector<Screen> screens();

}  // namespace plat::desk
