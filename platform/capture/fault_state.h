#pragma once

// Per-stream bookkeeping of the faults a stream injects into itself on its
// refreshes (half rate, stop with error), and the process-wide facts they
// need: which streams are running and in which order they started, and when
// the current half-rate fault began. Used on the stream's compose thread;
// the process-wide parts are behind their own mutex.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/capture/capture_knobs.h"
#include "platform/capture/stream_configuration.h"

namespace plat::cap {

// Running streams, for cap.stopWithError's "latest" target.
void noteStreamRunning(uint64_t streamID);
void noteStreamStopped(uint64_t streamID);
// The most recently started stream that still runs; 0 when none.
uint64_t latestRunningStream();

class HalfRateState {
 public:
  // startTicks: when the stream started (a restart cure spares streams that
  // started after the fault began).
  explicit HalfRateState(uint64_t startTicks) : startTicks_(startTicks) {}

  // At each refresh, before the frame is decided.
  void refresh(uint64_t nowTicks, uint64_t displayGeneration);
  // True when a frame with content at this refresh must come as idle.
  bool holdsBack(uint64_t nowTicks);

  // What the stream was asked to do, for the cures.
  void configurationUpdated(const StreamConfiguration& before, const StreamConfiguration& after,
                            uint64_t nowTicks);
  void filterUpdated(uint64_t nowTicks);

  bool afflicted() const { return afflicted_; }

 private:
  void cure(uint64_t nowTicks);

  uint64_t startTicks_;
  std::optional<knobs::HalfRate> knob_;
  uint64_t episode_ = 0;       // the fault episode this stream saw last
  uint64_t curedEpisode_ = 0;  // the episode this stream was cured of
  bool afflicted_ = false;
  bool skipNext_ = false;      // alternation: the next content frame comes as idle
  uint64_t holdUntil_ = 0;     // no complete frame before this tick (hand-over)
  uint64_t displayGeneration_ = 0;
  std::optional<clock::TimeValue> originalInterval_;  // at affliction, for mfi-toggle
  bool intervalChanged_ = false;
};

class StopWithErrorState {
 public:
  // True when the knob asks this stream to stop now. completeFrames is the
  // stream's count of delivered complete frames.
  bool due(uint64_t streamID, uint64_t nowTicks, int64_t completeFrames);

 private:
  std::string seen_;
  uint64_t sinceTicks_ = 0;
  int64_t framesAtStart_ = 0;
};

}  // namespace plat::cap
