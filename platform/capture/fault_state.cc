#include "platform/capture/fault_state.h"

#include <map>
#include <mutex>

#include "platform/clock/clock.h"

namespace plat::cap {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<uint64_t, uint64_t> running;  // stream id -> start order
  uint64_t nextOrder = 1;
  // The current half-rate fault: its knob text, number and start tick.
  std::string halfRateRaw;
  uint64_t halfRateEpisode = 0;
  uint64_t halfRateStart = 0;
};

Registry& registry() {
  // Never destroyed: compose threads use it up to process exit.
  static auto* r = new Registry();
  return *r;
}

// The episode of the half-rate knob with this text: a new text begins a new
// one; a cleared knob ends it.
std::pair<uint64_t, uint64_t> halfRateEpisode(const std::optional<knobs::HalfRate>& knob, uint64_t now) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!knob) {
    r.halfRateRaw.clear();
    return {0, 0};
  }
  if (knob->raw != r.halfRateRaw || r.halfRateEpisode == 0) {
    r.halfRateRaw = knob->raw;
    r.halfRateEpisode += 1;
    r.halfRateStart = now;
  }
  return {r.halfRateEpisode, r.halfRateStart};
}

uint64_t msToTicks(double ms) { return ms <= 0 ? 0 : clock::nsToTicks(uint64_t(ms * 1e6)); }

}  // namespace

void noteStreamRunning(uint64_t streamID) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.running[streamID] = r.nextOrder++;
}

void noteStreamStopped(uint64_t streamID) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.running.erase(streamID);
}

uint64_t latestRunningStream() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  uint64_t best = 0, bestOrder = 0;
  for (auto [id, order] : r.running) {
    if (order > bestOrder) {
      best = id;
      bestOrder = order;
    }
  }
  return best;
}

void HalfRateState::refresh(uint64_t now, uint64_t displayGeneration) {
  knob_ = knobs::peekHalfRate();
  auto [episode, episodeStart] = halfRateEpisode(knob_, now);
  if (episode == 0) {
    afflicted_ = false;
    episode_ = 0;
    return;
  }
  if (episode != episode_) {
    episode_ = episode;
    using C = knobs::HalfRate::Cure;
    if (knob_->cure == C::restart && startTicks_ > episodeStart) {
      // A stream made after the fault began is the restart's cure itself.
      curedEpisode_ = episode;
      afflicted_ = false;
      holdUntil_ = startTicks_ + msToTicks(knob_->handoverMs);
    } else {
      afflicted_ = true;
      skipNext_ = false;
      displayGeneration_ = displayGeneration;
      originalInterval_.reset();
      intervalChanged_ = false;
    }
  }
  if (curedEpisode_ == episode_) afflicted_ = false;
  if (afflicted_ && knob_->cure == knobs::HalfRate::Cure::reassert &&
      displayGeneration != displayGeneration_) {
    cure(now);
  }
}

bool HalfRateState::holdsBack(uint64_t now) {
  if (now < holdUntil_) return true;
  if (!afflicted_) return false;
  bool hold = skipNext_;
  skipNext_ = !skipNext_;
  return hold;
}

void HalfRateState::cure(uint64_t now) {
  curedEpisode_ = episode_;
  afflicted_ = false;
  holdUntil_ = now + msToTicks(knob_ ? knob_->handoverMs : 0);
}

void HalfRateState::configurationUpdated(const StreamConfiguration& before,
                                         const StreamConfiguration& after, uint64_t now) {
  if (!afflicted_ || !knob_) return;
  using C = knobs::HalfRate::Cure;
  const bool intervalDiffers = !(before.minimumFrameInterval == after.minimumFrameInterval);
  switch (knob_->cure) {
    case C::update:
      cure(now);
      break;
    case C::nudge:
      if (intervalDiffers) cure(now);
      break;
    case C::mfiToggle:
      if (!originalInterval_) originalInterval_ = before.minimumFrameInterval;
      if (intervalDiffers) {
        if (intervalChanged_ && after.minimumFrameInterval == *originalInterval_) cure(now);
        intervalChanged_ = !(after.minimumFrameInterval == *originalInterval_);
      }
      break;
    default:
      break;
  }
}

void HalfRateState::filterUpdated(uint64_t now) {
  if (afflicted_ && knob_ && knob_->cure == knobs::HalfRate::Cure::refilter) cure(now);
}

bool StopWithErrorState::due(uint64_t streamID, uint64_t now, int64_t completeFrames) {
  auto knob = knobs::peekStopWithError();
  if (!knob) {
    seen_.clear();
    return false;
  }
  if (knob->raw != seen_) {
    seen_ = knob->raw;
    sinceTicks_ = now;
    framesAtStart_ = completeFrames;
  }
  using T = knobs::StopWithError::Target;
  switch (knob->target) {
    case T::active:
      break;
    case T::latest:
      if (latestRunningStream() != streamID) return false;
      break;
    case T::id:
      if (knob->streamID != streamID) return false;
      break;
  }
  using W = knobs::StopWithError::When;
  switch (knob->when) {
    case W::now:
      return true;
    case W::afterMs:
      return now >= sinceTicks_ + msToTicks(double(knob->amount));
    case W::afterFrames:
      return completeFrames - framesAtStart_ >= knob->amount;
  }
  return false;
}

}  // namespace plat::cap
