/*
 * Checks a stream's settings and turns the minimum frame interval into host ticks. validate()
 * returns the first problem it meets, in the order format, size, queue depth, interval.
 * minimumIntervalTicks() does not depend on that check: an interval it cannot use becomes 0, no
 * limit.
 */
#include "platform/capture/stream_configuration.h"

#include <string>

#include "platform/capture/capture_error.h"
#include "platform/clock/clock.h"

namespace plat::cap {

std::optional<Error> validate(const StreamConfiguration& config) {
  if (config.pixelFormat != kFormatBGRA && config.pixelFormat != kFormat420v &&
      config.pixelFormat != kFormat420f) {
    return makeError(kErrInvalidParameter,
                     "pixel format '" + media::fourCharText(config.pixelFormat) + "' is not supported");
  }
  if (config.width < 1 || config.height < 1 || config.width > kMaxOutputSide ||
      config.height > kMaxOutputSide) {
    return makeError(kErrInvalidParameter, "output size " + std::to_string(config.width) + "x" +
                                               std::to_string(config.height) + " is not supported");
  }
  if (config.queueDepth < kMinQueueDepth || config.queueDepth > kMaxQueueDepth) {
    return makeError(kErrInvalidParameter, "queue depth " + std::to_string(config.queueDepth) +
                                               " is outside " + std::to_string(kMinQueueDepth) +
                                               "..." + std::to_string(kMaxQueueDepth));
  }
  const auto& mfi = config.minimumFrameInterval;
  // An invalid interval passes, since minimumIntervalTicks() reads it as no limit.
  if (mfi.valid && mfi.seconds() < 0) {
    return makeError(kErrInvalidParameter, "a negative minimum frame interval is not supported");
  }
  return std::nullopt;
}

uint64_t minimumIntervalTicks(const StreamConfiguration& config) {
  const auto& mfi = config.minimumFrameInterval;
  if (!mfi.valid || mfi.timescale == 0 || mfi.value == 0) return 0;
  double seconds = mfi.seconds();
  // Written as a negation so that NaN also ends here.
  if (!(seconds > 0)) return 0;
  // Longer than a day is as good as "one frame, then never again".
  if (seconds > 86400) seconds = 86400;
  // Rounds to the nearest nanosecond: 1/60 s becomes 16666667 ns, which is 400000 ticks at
  // timebase 125/3, where cutting to 16666666 would give 399999.
  return clock::nsToTicks(static_cast<uint64_t>(seconds * 1e9 + 0.5));
}

}  // namespace plat::cap
