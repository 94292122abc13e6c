#pragma once

// The compose thread of one running stream. At every refresh of its
// display's grid it looks at the desktop, works out what changed since the
// last look and decides the refresh's sample: complete (a picture with its
// dirty rectangles), idle (nothing changed, or the change is held back by the
// minimum frame interval or a fault), blank (display asleep) or scripted.
// Only damaged rectangles are recomposed, scaled and converted; pictures go
// into the output pool's buffers, which are brought up to date one by one.
//
// Threads: the compose thread owns everything below mutex_ except the
// change list and the stop flag, which callers hand over under mutex_.
// Stats are atomics shared with the stream.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/capture/capture_stream.h"
#include "platform/capture/fault_state.h"
#include "platform/capture/frame_scaler.h"
#include "platform/capture/frame_script.h"
#include "platform/capture/output_buffers.h"
#include "platform/capture/region.h"
#include "platform/capture/stream_configuration.h"
#include "platform/desktop/compose.h"
#include "platform/media/sample_buffer.h"

namespace plat::cap {

// Counters shared between a stream and its producers.
struct StreamCounters {
  std::atomic<int64_t> refreshes{0}, complete{0}, idle{0}, blank{0}, scripted{0};
  std::atomic<int64_t> droppedNoBuffer{0}, droppedQueueFull{0}, heldBack{0};
  StreamStats snapshot() const;

  static constexpr size_t kMaxWorkTimes = 4096;
  void noteWork(uint32_t us);
  std::vector<uint32_t> takeWork();

 private:
  std::mutex workMutex_;  // guards work_
  std::deque<uint32_t> work_;
};

// Where a producer's results go; implemented by the stream.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Posts the sample of `run` to the outputs of its type (audio: every
  // output); it reaches the client only while that run is current. False
  // when every output already has queueDepth samples waiting.
  virtual bool deliver(uint64_t run, const media::SampleBufferRef& sample, OutputType type,
                       int64_t queueDepth) = 0;
  // Runs fn on the stream's framework queue.
  virtual void post(std::function<void()> fn) = 0;
  // The producer of `run` stops itself; called on the compose thread, which ends after it.
  virtual void stoppedWithError(uint64_t run, const Error& error) = 0;
};

using AppliedHandler = std::function<void(std::optional<Error>)>;

class FrameProducer {
 public:
  struct Settings {
    uint64_t streamID = 0;
    // The delivery gate's run this producer delivers for; the stream opens
    // a new one for every producer, so a producer being stopped cannot
    // deliver into the next run or outside any run.
    uint64_t run = 0;
    StreamConfiguration config;
    uint32_t displayID = 0;
    bool firstFrameNone = false;
    std::optional<FrameScript> script;
  };

  // Starts the compose thread.
  FrameProducer(Settings settings, FrameSink& sink, std::shared_ptr<StreamCounters> counters);
  // Stops and joins (also when the thread already ended by itself).
  ~FrameProducer();
  FrameProducer(const FrameProducer&) = delete;
  FrameProducer& operator=(const FrameProducer&) = delete;

  // Applied at the start of the next refresh; applied(nullopt) follows, or
  // applied(error) when the producer ends first; either on the framework queue.
  void update(const StreamConfiguration& config, AppliedHandler applied);
  void refilter(uint32_t displayID, AppliedHandler applied);

  // Asks the thread to end and waits for it.
  void stop();

 private:
  struct Change {
    std::optional<StreamConfiguration> config;
    std::optional<uint32_t> displayID;
    AppliedHandler applied;
  };

  void run();
  // False when stop was asked first.
  bool waitUntil(uint64_t tick);
  void applyChanges(uint64_t tick);
  void failPendingChanges();
  // Runs applied(error) on the stream's framework queue.
  void answer(AppliedHandler applied, std::optional<Error> error);
  void refresh(uint64_t tick);
  void fail(int64_t code, std::string_view text);

  void composeFrame(uint64_t tick, uint64_t displayTime, desk::SceneLease lease);
  void deliverStatus(FrameStatus status, uint64_t tick, uint64_t displayTime);
  void deliverScripted(uint64_t tick, uint64_t displayTime);
  // Makes the composite, scaled picture and output pool fit the scene and the configuration.
  bool prepare(const desk::SceneInfo& info);
  media::SampleBufferRef makeSample(media::PixelBufferRef image, uint64_t displayTime, bool ptsValid);
  void resetPicture();

  FrameSink& sink_;
  std::shared_ptr<StreamCounters> counters_;
  const uint64_t streamID_;
  const uint64_t run_;
  const uint64_t startTicks_;

  std::mutex mutex_;  // guards changes_ and stopRequested_
  std::condition_variable wake_;
  std::vector<Change> changes_;
  bool stopRequested_ = false;
  // Set once the compose loop has ended (by itself or on request); read by callers.
  std::atomic<bool> ended_{false};

  // Compose thread only.
  StreamConfiguration config_;
  uint32_t displayID_;
  bool firstFrameNone_;
  std::optional<FrameScript> script_;
  size_t scriptIndex_ = 0;
  HalfRateState halfRate_;
  StopWithErrorState stopWithError_;
  std::optional<desk::SceneInfo> previous_;  // the scene of the last look
  uint64_t lookedAtGeneration_ = 0;          // the desktop's generation at that look
  Region pendingDamage_;                     // display px, not yet composed
  Region clientDirty_;                       // output px, not yet delivered
  media::PixelBufferRef composite_;          // the display picture, BGRA
  media::PixelBufferRef scaled_;             // the output picture when it is not 1:1
  OutputGeometry geometry_;
  std::unique_ptr<OutputBuffers> outputs_;
  bool outputsStale_ = true;
  uint64_t lastCompleteTick_ = 0;
  uint64_t lastSampleTick_ = 0;
  double scale_ = 1;

  std::thread thread_;
};

}  // namespace plat::cap
