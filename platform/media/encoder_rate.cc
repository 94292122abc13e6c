#include "platform/media/encoder_rate.h"

#include <algorithm>
#include <cmath>

namespace plat::media {
namespace {

int kbps(double bitsPerSecond) {
  double k = std::round(bitsPerSecond / 1000.0);
  return static_cast<int>(std::clamp(k, 1.0, 2'000'000.0));
}

}  // namespace

RateSettings rateSettings(const EncoderSettings& s) {
  double average = s.averageBitRate;
  if (average <= 0) {
    // Nobody asked for a rate: about 0.1 bit per pixel and frame.
    average = std::clamp(double(s.width) * double(s.height) * s.frameRate * 0.1, 1e5, 2e8);
  }
  if (s.dataRateLimitBps > 0) average = std::min(average, s.dataRateLimitBps);
  double burst = s.dataRateLimitBps > 0 ? s.dataRateLimitBps - average : average;
  double fps = s.frameRate > 0 ? s.frameRate : 60.0;
  burst = std::max(burst, 2 * average / fps);
  RateSettings r;
  r.bitrateKbps = kbps(average);
  r.maxRateKbps = r.bitrateKbps;
  r.bufferKbit = kbps(burst);
  return r;
}

FrameRateFraction frameRateFraction(double fps) {
  if (!(fps > 0) || !std::isfinite(fps)) return {};
  fps = std::clamp(fps, 1.0, 1000.0);
  double whole = std::round(fps);
  if (std::fabs(fps - whole) < 1e-6) return {static_cast<uint32_t>(whole), 1};
  return {static_cast<uint32_t>(std::round(fps * 1000.0)), 1000};
}

}  // namespace plat::media

namespace plat::media {

int FrameQPController::nextQP(const EncoderSettings& s, bool intra) {
  RateSettings rate = rateSettings(s);
  double fps = s.frameRate > 0 ? s.frameRate : 60.0;
  budgetPerFrame_ = rate.bitrateKbps * 1000.0 / fps;
  bufferBits_ = std::max(rate.bufferKbit * 1000.0, 2 * budgetPerFrame_);
  fullness_ = std::clamp(fullness_, -bufferBits_, bufferBits_);
  // Pay back (or spend) a fifth of the buffer's imbalance per frame; an
  // intra frame may take a few frames' worth, which later frames repay.
  double target = budgetPerFrame_ - fullness_ * 0.2;
  target = std::clamp(target, 0.2 * budgetPerFrame_, 3.0 * budgetPerFrame_);
  if (intra) target *= 4;
  double c = complexity_[intra ? 1 : 0];
  if (c <= 0) c = complexity_[intra ? 0 : 1] * (intra ? 4.0 : 0.25);
  double qp;
  if (c <= 0) {
    // First frame: a middle-of-the-road start, from bits per pixel.
    double bpp = budgetPerFrame_ / std::max(1.0, double(s.width) * double(s.height));
    qp = std::clamp(38.0 - 6.0 * std::log2(std::max(bpp, 1e-4) / 0.05), 18.0, 46.0);
  } else {
    qp = 6.0 * std::log2(c / target);
    if (!intra) qp = std::clamp(qp, lastQP_ - 6, lastQP_ + 6);
  }
  // Below 16 a screen picture gains nothing visible, and x265 slows down
  // sharply as the quantiser falls: easy content may undershoot the rate.
  int lowest = s.minQP > 0 ? s.minQP : 16;
  qp = std::clamp(qp, double(lowest), 51.0);
  if (!intra) lastQP_ = qp;
  return static_cast<int>(std::lround(qp));
}

void FrameQPController::frameDone(bool intra, int qp, size_t bytes) {
  double bits = double(bytes) * 8;
  double c = std::max(bits, 64.0) * std::exp2(qp / 6.0);
  double& slot = complexity_[intra ? 1 : 0];
  slot = slot <= 0 ? c : 0.5 * slot + 0.5 * c;
  fullness_ += bits - budgetPerFrame_;
  if (intra) lastQP_ = qp;
}

}  // namespace plat::media
