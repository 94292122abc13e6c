/*
 * Renders a decode failure as text, from its kind and, for four kinds, its status.
 */
#include "camera/decode_error.h"

namespace pelio::camera {

std::string DecodeError::text() const {
  switch (kind_) {
    case Kind::format: return "format description " + std::to_string(status_);
    case Kind::session: return "decoder session " + std::to_string(status_);
    case Kind::sample: return "sample buffer " + std::to_string(status_);
    case Kind::decode: return "decode " + std::to_string(status_);
    case Kind::badStream: return text_;
    case Kind::noImage: return "no image";
    case Kind::waitingForKeyframe: return "waiting for SPS/PPS and a keyframe";
  }
  // Reached only if kind_ holds none of the enumerators, since each case returns.
  return text_;
}

}  // namespace pelio::camera
