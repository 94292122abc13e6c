#pragma once

// The settings of one capture stream: a plain value, copied into the stream
// at creation and at every update, and read back exactly as it was written.
// Nothing is checked here; the stream refuses what it cannot run when it
// starts or updates (validate()).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock/time_value.h"
#include "platform/core/error.h"
#include "platform/media/pixel_buffer.h"

namespace plat::cap {

// The colour space every stream composes in, and the one matrix of 4:2:0.
inline constexpr std::string_view kColorSpaceSRGB = "sRGB";
inline constexpr std::string_view kColorMatrixITU_R_709_2 = media::kColorITU_R_709_2;

// Pixel formats a stream delivers; anything else is refused at start.
inline constexpr media::FourCC kFormatBGRA = media::kPixelFormatBGRA;
inline constexpr media::FourCC kFormat420v = media::kPixelFormat420v;
inline constexpr media::FourCC kFormat420f = media::kPixelFormat420f;

// Queue depths a stream accepts.
inline constexpr int64_t kMinQueueDepth = 1;
inline constexpr int64_t kMaxQueueDepth = 8;
// Output sizes a stream accepts, in pixels per side.
inline constexpr int64_t kMaxOutputSide = 16384;

struct StreamConfiguration {
  int64_t width = 1920;   // output pixels
  int64_t height = 1080;
  // Shortest time between complete frames; zero or invalid = no limit.
  clock::TimeValue minimumFrameInterval = clock::TimeValue::make(0, 1);
  bool showsCursor = true;
  int64_t queueDepth = 8;  // pixel buffers the stream may have out at once
  media::FourCC pixelFormat = kFormatBGRA;
  // false: the display is stretched over the whole output; true: scaled with
  // its aspect kept and centred (contentRect says where), the rest black.
  bool scalesToFit = false;
  bool capturesAudio = false;  // accepted; the stand-in has no audio source
  std::string colorSpaceName = std::string(kColorSpaceSRGB);
  std::optional<std::string> colorMatrix;  // kColorMatrixITU_R_709_2 for 4:2:0

  friend bool operator==(const StreamConfiguration&, const StreamConfiguration&) = default;
};

// Why the stream cannot run this configuration, or nullopt when it can:
// an unknown pixel format, a size outside 1..kMaxOutputSide, a queue depth
// outside kMinQueueDepth..kMaxQueueDepth, a negative minimum interval.
std::optional<Error> validate(const StreamConfiguration& config);

// The minimum interval in host ticks; 0 for no limit.
uint64_t minimumIntervalTicks(const StreamConfiguration& config);

}  // namespace plat::cap
