#pragma once

// Rate-control numbers shared by the library backends, in the kbit units
// both libraries take. The average rate is also the VBV rate: x264 moves its
// average target on reconfig only in that (CBR-like) mode, so a bitrate
// change mid-stream really changes the output. The burst allowance is the
// VBV buffer: what a data-rate limit allows above the average within a
// second (1.5 × gives half a second of the average), else one second of it,
// and never less than two frames.

#include <cstdint>

#include "platform/media/encoder_backend.h"

namespace plat::media {

struct RateSettings {
  int bitrateKbps = 0;
  int maxRateKbps = 0;
  int bufferKbit = 0;
};
RateSettings rateSettings(const EncoderSettings& settings);

struct FrameRateFraction {
  uint32_t num = 60;
  uint32_t den = 1;
};
// The frame rate as a fraction with a denominator of 1000 where needed
// (59.94 stays 59940/1000).
FrameRateFraction frameRateFraction(double fps);

}  // namespace plat::media

namespace plat::media {

// A frame-level rate controller for encoders whose own rate control cannot
// follow a changed bitrate mid-stream (x265 3.5 accepts the change and then
// keeps the old rate): it picks each frame's QP from the bits the last
// frames of the same kind cost at their QP, so that the output tracks the
// current average, with a one-second buffer (or the data-rate limit's
// allowance) taking up the difference.
class FrameQPController {
 public:
  // Next frame's QP for the current settings.
  int nextQP(const EncoderSettings& settings, bool intra);
  // What the frame cost.
  void frameDone(bool intra, int qp, size_t bytes);

 private:
  double complexity_[2] = {0, 0};  // bits × 2^(qp/6), per kind (P, intra)
  double fullness_ = 0;            // bits spent beyond the average so far
  double lastQP_ = 30;
  double budgetPerFrame_ = 0;
  double bufferBits_ = 0;
};

}  // namespace plat::media
