#pragma once

// Rate control of the compression sessions, the same for every library:
// the session picks each frame's quantiser here and the library encodes at
// exactly that QP. The libraries' own rate control cannot serve: x265 3.5
// takes a bitrate change and keeps the old rate, and x264's average-bitrate
// mode builds and analyses a half-size copy of every frame, which costs a
// quarter of the encoding time of a real-time session.
//
//   FrameQPController rate;
//   int qp = rate.nextQP(settings, intra, frameSeconds, maxQP);
//   ... encode at qp ...
//   rate.frameDone(intra, qp, bytes);
//
// What it keeps to (in bits of media time, from the frames' durations):
// - the average: the output tracks AverageBitRate (within the data-rate
//   limit) whenever the content can use that much, paying back what a frame
//   took beyond its share over about half a second;
// - the burst cap: a leaky bucket that drains at the average and holds what
//   the data-rate limit allows above it within its window (without limits,
//   one second of the average); frames are sized so that it does not
//   overflow, which keeps every window within the limit;
// - MaxAllowedFrameQP as a cap: no frame is given a QP above it (it wins over
//   the burst cap, as the caller asked for that quality);
// - a floor: MinAllowedFrameQP, else 16, below which a screen picture gains
//   nothing visible while the encoders slow down sharply.
//
// Threads: not synchronised; the session calls it on its output thread.

#include <cstddef>
#include <cstdint>

#include "platform/media/encoder_backend.h"

namespace plat::media {

// The rates the settings ask for.
struct RatePlan {
  double averageBps = 0;  // the target, never above the data-rate limit
  double burstBits = 0;   // the bucket: what may be spent above the average
  double fps = 60;        // the frame rate frames are sized for
};
RatePlan ratePlan(const EncoderSettings& settings);

struct FrameRateFraction {
  uint32_t num = 60;
  uint32_t den = 1;
};
// The frame rate as a fraction with a denominator of 1000 where needed
// (59.94 stays 59940/1000).
FrameRateFraction frameRateFraction(double fps);

class FrameQPController {
 public:
  // The next frame's QP. frameSeconds is the media time the frame stands
  // for (its duration; 0 or less: one frame at the settings' frame rate);
  // maxQP 0 means no cap.
  int nextQP(const EncoderSettings& settings, bool intra, double frameSeconds, int maxQP);
  // What the frame encoded at qp cost.
  void frameDone(bool intra, int qp, size_t bytes);

 private:
  double complexity_[2] = {0, 0};  // bits × 2^(qp/6), per kind (P, intra)
  double lastComplexity_ = 0;      // the previous frame's alone
  double lastBits_ = 0;            // and what it cost
  double balance_ = 0;     // bits spent beyond the average, within ± the bucket
  double bucket_ = 0;      // leaky-bucket level for the burst cap, never below 0
  double frameBits_ = 0;   // what the frame in flight earns at the average
  double burstBits_ = 0;   // the bucket's size at the last frame
  double lastQP_ = 0;      // the previous frame's QP; 0 before the first
};

}  // namespace plat::media
