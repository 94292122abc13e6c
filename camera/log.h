#pragma once

// The extension's log: one subsystem, four categories ("provider", "engine",
// "feed", "decoder"); events at info level, failures at error level.

#include "platform/oslog/logger.h"

namespace pelio::camera {

inline constexpr const char* kLogSubsystem = "org.pelio.camera-extension";

inline plat::oslog::Logger makeLog(const char* category) {
  return plat::oslog::Logger(kLogSubsystem, category);
}

// The process-wide loggers of the sources and of the decoder.
const plat::oslog::Logger& providerLog();
const plat::oslog::Logger& decoderLog();

}  // namespace pelio::camera
