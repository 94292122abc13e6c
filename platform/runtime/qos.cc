#include "platform/runtime/qos.h"

namespace plat::rt {

const char* qosName(Qos qos) {
  switch (qos) {
    case Qos::userInteractive: return "user-interactive";
    case Qos::userInitiated: return "user-initiated";
    case Qos::defaultQos: return "default";
    case Qos::utility: return "utility";
    case Qos::background: return "background";
    case Qos::unspecified: return "unspecified";
  }
  return "unspecified";
}

}  // namespace plat::rt
