#include "platform/media/encoder_rate.h"

#include <algorithm>
#include <cmath>

namespace plat::media {
namespace {

// Frames in which a frame's excess over its share is paid back: about half
// a second, so that a key frame costs the frames after it a little each
// rather than a few frames everything.
constexpr double kPaybackSeconds = 0.5;
// The share of the bucket's free room one frame may plan to take: the
// model's guess can be off by a factor of two either way.
constexpr double kRoomShare = 0.5;
// Bits per pixel a dense desktop picture costs intra-coded at QP 40, from
// which a first key frame's QP is guessed (6 QP steps per halving). The key
// frame sets the quality of everything that stays still, so it may take
// its share of the bucket; a picture that costs twice the guess still fits.
constexpr double kIntraBppAtQP40 = 0.5;
constexpr int kDefaultFloorQP = 16;
constexpr int kMaxQP = 51;
// A P frame's QP moves slowly: every step down makes the encoder code again
// whatever stays still at the quality the lower QP allows (a costly frame
// per step), and a single costly frame (a window that jumps, motion that
// starts) says little about the next. Only the bucket overrides the limit.
constexpr double kStepDown = 1;
constexpr double kStepUp = 2;
// How full the bucket must be before costly frames raise the QP.
constexpr double kRiseLevel = 0.5;

double qpForBits(double complexity, double bits) { return 6.0 * std::log2(complexity / bits); }

}  // namespace

RatePlan ratePlan(const EncoderSettings& s) {
  RatePlan plan;
  plan.fps = s.frameRate > 0 ? s.frameRate : 60.0;
  double average = s.averageBitRate;
  if (average <= 0) {
    // Nobody asked for a rate: about 0.1 bit per pixel and frame.
    average = std::clamp(double(s.width) * double(s.height) * plan.fps * 0.1, 1e5, 2e8);
  }
  double window = s.dataRateWindowSeconds > 0 ? s.dataRateWindowSeconds : 1.0;
  if (s.dataRateLimitBps > 0) average = std::min(average, s.dataRateLimitBps);
  double burst = s.dataRateLimitBps > 0 ? (s.dataRateLimitBps - average) * window : average;
  // Even a limit equal to the average leaves room for two frames.
  plan.averageBps = average;
  plan.burstBits = std::max(burst, 2 * average / plan.fps);
  return plan;
}

FrameRateFraction frameRateFraction(double fps) {
  if (!(fps > 0) || !std::isfinite(fps)) return {};
  fps = std::clamp(fps, 1.0, 1000.0);
  double whole = std::round(fps);
  if (std::fabs(fps - whole) < 1e-6) return {static_cast<uint32_t>(whole), 1};
  return {static_cast<uint32_t>(std::round(fps * 1000.0)), 1000};
}

int FrameQPController::nextQP(const EncoderSettings& s, bool intra, double frameSeconds,
                              int maxQP) {
  RatePlan plan = ratePlan(s);
  double budget = plan.averageBps / plan.fps;
  double seconds = frameSeconds > 0 ? std::min(frameSeconds, 1.0) : 1.0 / plan.fps;
  frameBits_ = plan.averageBps * seconds;
  // A new rate applies from here on, not to the frames before it: what the
  // stream owes and how full the bucket is keep their proportions, so a
  // lower rate does not starve the picture for the bits the higher one
  // allowed.
  if (burstBits_ > 0 && plan.burstBits != burstBits_) {
    double scale = plan.burstBits / burstBits_;
    balance_ *= scale;
    bucket_ *= scale;
  }
  burstBits_ = plan.burstBits;
  balance_ = std::clamp(balance_, -plan.burstBits, plan.burstBits);
  // What overflowed the bucket (a QP cap forced it, or a frame cost far
  // more than planned) is forgotten: a full bucket still lets every frame
  // have half its share.
  bucket_ = std::min(bucket_, plan.burstBits);
  double room = std::max(plan.burstBits + frameBits_ - bucket_, 0.0);
  double roomTarget = std::max(kRoomShare * room, 0.05 * budget);

  double target;
  if (intra) {
    target = roomTarget;
  } else {
    double payback = balance_ / (kPaybackSeconds * plan.fps);
    target = std::clamp(budget - payback, 0.25 * budget, 4.0 * budget);
    target = std::min(target, roomTarget);
  }

  double qp;
  double c = complexity_[intra ? 1 : 0];
  if (intra && c <= 0) {
    double bpp = target / std::max(1.0, double(s.width) * double(s.height));
    qp = 40.0 - 6.0 * std::log2(bpp / kIntraBppAtQP40);
  } else if (c <= 0) {
    // The first P frame: where the key frame before it was.
    qp = lastQP_ > 0 ? lastQP_ : 30.0;
  } else {
    qp = qpForBits(c, target);
    if (!intra && lastQP_ > 0) {
      if (qp > lastQP_) {
        // Up only while frames come out above what they should cost and
        // the bucket is filling: a short costly stretch (motion that starts,
        // a window that jumps) is what the bucket is for.
        bool rise = lastBits_ > target && bucket_ > kRiseLevel * plan.burstBits;
        qp = rise ? std::min(qp, lastQP_ + kStepUp) : lastQP_;
      } else {
        qp = std::max(qp, lastQP_ - kStepDown);
      }
      // The step limit yields to the bucket: a frame as costly as the last
      // one must not take more than its share of the room.
      qp = std::max(qp, qpForBits(lastComplexity_, roomTarget));
    }
  }
  int floorQP = s.minQP > 0 ? s.minQP : kDefaultFloorQP;
  int chosen = static_cast<int>(std::lround(std::clamp(qp, double(floorQP), double(kMaxQP))));
  if (maxQP > 0) chosen = std::min(chosen, maxQP);
  return chosen;
}

void FrameQPController::frameDone(bool intra, int qp, size_t bytes) {
  double bits = double(bytes) * 8;
  double c = std::max(bits, 64.0) * std::exp2(qp / 6.0);
  // P frames vary with what moved: half the last one, half the history.
  // Key frames are rare and the newest says most about the picture now.
  double& slot = complexity_[intra ? 1 : 0];
  slot = intra || slot <= 0 ? c : 0.5 * slot + 0.5 * c;
  lastComplexity_ = c;
  lastBits_ = bits;
  balance_ += bits - frameBits_;
  bucket_ = std::max(0.0, bucket_ + bits - frameBits_);
  lastQP_ = qp;
}

}  // namespace plat::media
