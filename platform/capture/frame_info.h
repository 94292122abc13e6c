#pragma once

// What a capture sample says about its frame: the first attachment of every
// screen sample is a dictionary with these keys (the texts are ours).
//
//   kFrameStatus       integer FrameStatus
//   kFrameDisplayTime  integer: host ticks of the refresh the frame belongs to
//   kFrameDirtyRects   array of rect dicts {X, Y, Width, Height} in output pixels
//   kFrameContentRect  rect dict: where the display lies in the output
//   kFrameScaleFactor  double: the display's pixels per point
//   kFrameContentScale double: output pixels per display pixel (1.0 at 1:1)
//
// Complete frames carry all keys; idle and blank frames carry the status and
// the display time only.

#include <cstdint>
#include <string_view>

namespace plat::cap {

inline constexpr std::string_view kFrameStatus = "status";
inline constexpr std::string_view kFrameDisplayTime = "displayTime";
inline constexpr std::string_view kFrameDirtyRects = "dirtyRects";
inline constexpr std::string_view kFrameContentRect = "contentRect";
inline constexpr std::string_view kFrameScaleFactor = "scaleFactor";
inline constexpr std::string_view kFrameContentScale = "contentScale";

enum class FrameStatus : int64_t {
  complete = 0,   // a new picture, with an image
  idle = 1,       // nothing changed (or the frame was held back), no image
  blank = 2,      // the display is asleep, no image
  suspended = 3,
  started = 4,
  stopped = 5,
};

enum class OutputType { screen = 0, audio = 1 };

}  // namespace plat::cap
