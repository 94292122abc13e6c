#pragma once

// Why a frame could not be decoded. The text is what the engine logs, keeps
// as the last error and sends as a keyframe request's reason.

#include <string>

#include "platform/core/error.h"

namespace pelio::camera {

class DecodeError {
 public:
  enum class Kind { format, session, sample, decode, badStream, noImage, waitingForKeyframe };

  static DecodeError format(plat::Status s) { return {Kind::format, s, {}}; }
  static DecodeError session(plat::Status s) { return {Kind::session, s, {}}; }
  static DecodeError sample(plat::Status s) { return {Kind::sample, s, {}}; }
  static DecodeError decode(plat::Status s) { return {Kind::decode, s, {}}; }
  static DecodeError badStream(std::string text) { return {Kind::badStream, 0, std::move(text)}; }
  static DecodeError noImage() { return {Kind::noImage, 0, {}}; }
  static DecodeError waitingForKeyframe() { return {Kind::waitingForKeyframe, 0, {}}; }

  // "format description -12710", "decoder session ...", "sample buffer ...",
  // "decode ...", the bad-stream text, "no image",
  // "waiting for SPS/PPS and a keyframe".
  std::string text() const;

 private:
  DecodeError(Kind kind, plat::Status status, std::string text)
      : kind_(kind), status_(status), text_(std::move(text)) {}
  Kind kind_;
  plat::Status status_;
  std::string text_;
};

}  // namespace pelio::camera
