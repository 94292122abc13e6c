/*
 * Builds each logger on its first call and never destroys it, so code running during process exit
 * can still log.
 */
#include "camera/log.h"

namespace pelio::camera {

const plat::oslog::Logger& providerLog() {
  static const plat::oslog::Logger* log = new plat::oslog::Logger(makeLog("provider"));
  return *log;
}

const plat::oslog::Logger& decoderLog() {
  static const plat::oslog::Logger* log = new plat::oslog::Logger(makeLog("decoder"));
  return *log;
}

}  // namespace pelio::camera
