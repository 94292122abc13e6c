/*
 * Checks each stripe header against what came before and gathers stripes into one open frame at a
 * time. add() first judges the message, then lets only those that still count touch the open
 * frame. restart() and finish() hand back a frame left open, so their results must be used or that
 * frame is lost.
 */
#include "peers/sender/stripe_sequence.h"

#include <algorithm>

namespace pelio::peers {
namespace {

// The bits every stripe of one frame shares: they come from the frame, not
// from the stripe's own encoder.
constexpr uint8_t kFrameFlags = kFlagRepeat | kFlagSharp;

void addFault(std::vector<std::string_view>& faults, std::string_view fault) {
  // One message can break the frame order both within its stripe and across stripes; it still
  // reports that fault once.
  if (std::find(faults.begin(), faults.end(), fault) == faults.end()) faults.push_back(fault);
}

}  // namespace

std::optional<ClosedFrame> StripeSequence::restart(std::optional<size_t> stripes,
                                                   std::optional<bool> hevc) {
  std::optional<ClosedFrame> left;
  // Must come before the resets below, because closeOpen takes the expected count from the old
  // configuration or stripesSeen_.
  if (open_) left = closeOpen();
  ++generation_;
  configured_ = stripes;
  hevc_ = hevc;
  perStripe_ = {};
  maxFrame_.reset();
  stripesSeen_ = 0;
  return left;
}

ClosedFrame StripeSequence::closeOpen() {
  ClosedFrame f = open_->frame;
  f.expected = configured_.value_or(stripesSeen_);
  open_.reset();
  return f;
}

StripeSequence::Step StripeSequence::add(const StripeHeader& h, uint64_t arrivalNs) {
  Step step;
  step.assemble = true;
  if (configured_ && h.stripe >= *configured_) {
    addFault(step.faults, kFaultStripeIndex);
    step.assemble = false;
  }
  bool hevc = (h.flags & kFlagHEVC) != 0;
  if (!hevc_) hevc_ = hevc;  // without a configuration the first stripe sets the codec
  if (hevc != *hevc_) addFault(step.faults, kFaultCodec);

  PerStripe& s = perStripe_[h.stripe];
  // A stripe's first message must carry 0. For 0, 1, 4, 5 only the 4 is a fault, since the next
  // expected number then becomes 5.
  if (h.seq != (s.seen ? s.nextSeq : 0)) addFault(step.faults, kFaultSeq);
  s.nextSeq = h.seq + 1;  // resynchronise, so one gap counts once
  // lastFrame stays put when a frame goes back: after 7, both 5 and 6 are faults. This also stops
  // a repeated stripe from reopening a frame already closed.
  if (s.seen && h.frame <= s.lastFrame) {
    addFault(step.faults, h.frame == s.lastFrame ? kFaultDuplicateStripe : kFaultFrameOrder);
    step.assemble = false;
  } else {
    s.lastFrame = h.frame;
  }
  s.seen = true;
  if (maxFrame_ && h.frame < *maxFrame_) {
    addFault(step.faults, kFaultFrameOrder);
    step.assemble = false;
  }
  if (!step.assemble) return step;

  maxFrame_ = std::max(maxFrame_.value_or(0), h.frame);
  // Raised before the close below: without a configuration, frame 5 holding only stripe 0 closes
  // with 2 expected when frame 6 starts with stripe 1.
  stripesSeen_ = std::max(stripesSeen_, size_t(h.stripe) + 1);
  if (open_ && h.frame > open_->frame.frame) step.closed.push_back(closeOpen());
  if (!open_) {
    Open o;
    o.frame.generation = generation_;
    o.frame.frame = h.frame;
    o.frame.captureNs = h.captureNs;
    o.frame.counter = h.counter;
    o.submitNs = h.submitNs;
    o.commitNs = h.commitNs;
    o.frameFlags = h.flags & kFrameFlags;
    open_ = o;
  } else if (h.captureNs != open_->frame.captureNs || h.submitNs != open_->submitNs ||
             h.commitNs != open_->commitNs || h.counter != open_->frame.counter ||
             (h.flags & kFrameFlags) != open_->frameFlags) {
    addFault(step.faults, kFaultFrameMismatch);
  }
  open_->frame.stripes.set(h.stripe);
  open_->frame.lastArrivalNs = arrivalNs;
  if (configured_ && open_->frame.stripes.count() == *configured_) step.closed.push_back(closeOpen());
  return step;
}

std::optional<ClosedFrame> StripeSequence::finish() {
  if (!open_) return std::nullopt;
  return closeOpen();
}

}  // namespace pelio::peers
