// Sharpening bursts: a picture that a stripe's bitrate squeezed is encoded
// again, once the screen has been quiet for a while, in a short burst of
// frames at raised rates; after a complete burst the bytes each stripe spent
// may move the bitrate split towards the harder stripe.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "agent/log.h"
#include "platform/media/compression_session.h"
#include "stream/stream_pipeline.h"
#include "stream/stripe_flags.h"

namespace pelio {

namespace {

// Whole microseconds of a delay in ms, the fraction dropped; never negative.
std::chrono::microseconds delayOf(double ms) {
  const double us = ms * 1000.0;
  // The negated test also catches NaN, which must not reach the cast below.
  if (!(us > 0)) return std::chrono::microseconds(0);
  // Capped at 1000 hours: casting a double beyond the range of int64_t is undefined.
  if (us > 3.6e12) return std::chrono::microseconds(int64_t{3'600'000'000'000});
  return std::chrono::microseconds(static_cast<int64_t>(us));
}

std::string weightsText(const std::vector<double>& weights) {
  std::string text = "[";
  for (size_t i = 0; i < weights.size(); ++i) {
    char n[64];
    std::snprintf(n, sizeof n, "%.3f", weights[i]);
    text += (i ? ", \"" : "\"") + std::string(n) + "\"";
  }
  return text + "]";
}

std::string bytesText(const std::vector<int64_t>& bytes) {
  std::string text = "[";
  for (size_t i = 0; i < bytes.size(); ++i) text += (i ? ", " : "") + std::to_string(bytes[i]);
  return text + "]";
}

}  // namespace

// Ends a running burst without letting its bytes move the split, then restarts the quiet period.
// Raising stillGen_ makes timers of earlier pictures return without doing anything.
void StreamPipeline::newPicture() {
  assertOnQ();
  if (sharpOn_) {
    enc_->sharpenSettings(std::nullopt);
    sharpOn_ = false;
    // With burstLeft_ at 0 the last frame was already submitted, so the burst does not count as
    // cut, though its byte counts are still dropped.
    if (burstLeft_ > 0) {
      burstsCut_.fetch_add(1, std::memory_order_relaxed);
      burstLeft_ = 0;
    }
    burstEnded(false);
  }
  if (sharpen()) {
    ++stillGen_;
    scheduleSharpen(stillGen_, sharpenDelayMs());
  }
}

// The timer holds only a weak reference, so a pending one does not keep the pipeline alive.
void StreamPipeline::scheduleSharpen(int64_t gen, double ms) {
  std::weak_ptr<StreamPipeline> weak = weak_from_this();
  q_.asyncAfter(delayOf(ms), [weak, gen] {
    auto self = weak.lock();
    if (!self || gen != self->stillGen_ || self->stopping()) return;
    // A busy pipeline is asked again every 20 ms under the same generation, until it is idle or a
    // newer picture takes over.
    if (self->busy_ || self->mailbox_) {
      self->scheduleSharpen(gen, 20);
      return;
    }
    if (self->squeezed_)
      self->sharpenLast(true);
    else
      self->sharpenSkipped_.fetch_add(1, std::memory_order_relaxed);
  });
}

void StreamPipeline::sharpenLast(bool first) {
  assertOnQ();
  const auto plan = sharpen();
  if (!plan || !last_) return;
  const FrameRef frame = reencodeFrame(last_, FrameAction::sharpen, kFlagSharp | kFlagRepeat);
  if (!frame) return;
  // Cleared only once there is a frame to send; the early returns above leave the picture marked
  // as squeezed.
  squeezed_ = false;
  sharpenFrames_.fetch_add(1, std::memory_order_relaxed);
  std::optional<plat::Dict> extra;
  if (first) {
    sharpenBursts_.fetch_add(1, std::memory_order_relaxed);
    // For "p6x8" this leaves 7; seven follow-up frames bring it to 0 and burstStep then ends the
    // burst.
    burstLeft_ = plan->frames - 1;
    burstFrames_ = 0;
    // Set before submit below, so the first frame is already encoded with the plan.
    enc_->sharpenSettings(plan);
    sharpOn_ = true;
    if (plan->key) extra = plat::Dict{{std::string(plat::media::kFrameOptionForceKeyFrame), true}};
  } else {
    --burstLeft_;
  }
  submit(std::move(frame), extra);
}

void StreamPipeline::burstStep(const FrameRef& frame) {
  assertOnQ();
  sharpenBytes_.fetch_add(frame->bytes, std::memory_order_relaxed);
  ++burstFrames_;
  const double interval = frameIntervalS();
  const double total = enc_->totalBitrate();
  // From the fourth frame on, a frame under 5% of one interval's budget ends the burst early: at
  // 20 Mbit/s and 20 ms that is below 2500 bytes.
  const bool small = burstFrames_ >= 4 && static_cast<double>(frame->bytes) < total * 0.05 * interval / 8;
  if (burstLeft_ < 1 || small || mailbox_) {
    // If newPicture ended the burst while this frame was in flight, sharpOn_ is already false and
    // burstEnded does not run twice.
    if (sharpOn_) {
      enc_->sharpenSettings(std::nullopt);
      sharpOn_ = false;
      burstEnded(true);
    }
    return;
  }
  // The time the total rate needs for this frame's bytes, at least one frame interval.
  const double d = std::max(static_cast<double>(frame->bytes) * 8 / std::max(total, 1'000'000.0) * 1000,
                            interval * 1000);
  std::weak_ptr<StreamPipeline> weak = weak_from_this();
  const int64_t gen = stillGen_;
  q_.asyncAfter(delayOf(d), [weak, gen] {
    auto self = weak.lock();
    if (!self || gen != self->stillGen_ || self->stopping() || self->busy_ || self->mailbox_) return;
    self->sharpenLast(false);
  });
}

void StreamPipeline::burstEnded(bool complete) {
  assertOnQ();
  if (complete && splitByContent()) {
    // Without a value the encoder keeps its split, but the adjustment count is published either
    // way.
    auto weights = balance_.afterBurst(burstBytes_, moved_, enc_->weights());
    splits_.store(balance_.adjustments(), std::memory_order_relaxed);
    if (weights) {
      enc_->setBitrate(std::nullopt, *weights);
      log("stream: bitrate split " + weightsText(*weights) + " after sharpen bytes " + bytesText(burstBytes_) +
          "; stripes " + stripeMbpsText(enc_->bitrateJSON()) + " Mbit/s");
    }
  }
  // Cleared after cut bursts too, so the next burst starts its measurement from zero.
  std::fill(burstBytes_.begin(), burstBytes_.end(), 0);
  std::fill(moved_.begin(), moved_.end(), false);
}

}  // namespace pelio
