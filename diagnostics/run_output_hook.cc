#include <algorithm>
#include <cstdint>

#include "diagnostics/run_command.h"

namespace pelio {

Encoder::OutputHook runOutputHook(std::weak_ptr<Capturer> weak) {
  return [weak = std::move(weak)](int64_t index, uint64_t ticks, int32_t status, int64_t bytes, bool key) {
    std::shared_ptr<Capturer> capture = weak.lock();
    if (!capture) return;
    FrameLog& log = capture->log();
    if (index >= 0 && index < log.cap()) {
      const auto row = static_cast<size_t>(index);
      log.encOut[row] = ticks;
      log.encBytes[row] = static_cast<int32_t>(std::clamp<int64_t>(bytes, INT32_MIN, INT32_MAX));
      log.key[row] = key;
      if (status != 0) log.encStatus[row] = status;
    }
    if (capture->oneInFlight()) capture->releaseInFlight();
  };
}

}  // namespace pelio
