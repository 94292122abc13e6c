#pragma once

// A capture stream: frames of one display, composited from the desktop at
// every refresh of the display's grid, delivered as samples to the outputs'
// handlers on their sample queues.
//
//   auto stream = std::make_shared<cap::CaptureStream>(filter, config, delegate);
//   stream->addOutput(cap::OutputType::screen, handler, sampleQueue);
//   stream->startCapture([](std::optional<Error> e) { ... });
//
// Samples: handler(streamID, sample, type) runs on the output's sample queue,
// one at a time, in refresh order. streamID is the stream's id(): a token to
// compare with the streams the client holds, never a way back to the stream
// (the stream may be gone by the time a handler that was waited for, at most
// 2 s, returns), so callbacks get no CaptureStream reference. Attachment [0] of every screen sample is
// the frame-info dictionary (frame_info.h); the presentation time is the
// frame's display time in nanoseconds. Complete frames carry an image from a
// pool of queueDepth buffers, handed out again once the client lets go; a
// frame that finds every buffer held is dropped (stats().droppedNoBuffer),
// and so is a frame while queueDepth samples already wait on the sample
// queue (stats().droppedQueueFull): a wedged sample queue neither blocks the
// stream nor makes it buffer without bound. Dropped frames' damage goes into
// the next delivered frame's dirty rectangles.
//
// Callbacks: completions and the delegate run on the stream's framework
// queue "capture.fw", never on a sample queue and never inline in the call.
// After a stop completes (or after didStopWithError) no sample of that run
// (one start-to-stop span) arrives, even one the compose thread made while
// the stop was under way and that waited behind other work on the sample
// queue; a later start begins a new run.
// Destroying a stream stops it silently: no sample and no delegate call
// arrives after the destructor returns (a handler running at that moment on
// another thread is waited for, at most 2 s). Completion handlers of calls
// still pending run anyway, with the outcome the call had.
//
// The stream stops itself with an error (didStopWithError) when its display
// goes off line (kErrNoDisplay) or screen-capture permission is revoked
// (kErrUserDeclined).
//
// Knobs (test controls), read when the call or the refresh happens:
//   cap.addOutput=fail                 addOutput gives an error
//   cap.start=ok|error:<text>|late:<ms>|never
//                                      start completes normally, with that error,
//                                      that much later (frames start then), or never
//   cap.start.refuseDepths=3,4         a start with one of those queue depths fails
//   cap.start.framesFirst              frames flow at once; the completion follows
//                                      the first delivered sample
//   cap.firstFrame=none                the stream starts but only ever gives idle samples
//   cap.stop=error|delay:<ms>|never    stop fails (the stream keeps running), takes
//                                      effect that much later, or never answers
//   cap.update=error, cap.refilter=error   the update is refused, nothing changes
//   cap.stopWithError=<when>[@<target>]
//       when: now | after:<ms> | afterFrames:<n>  (counted from when the stream
//             first sees the knob, or from its start)
//       target: active (every running stream, the default) | latest (the most
//               recently started one) | <stream id>
//   cap.halfRate=<cure>[:<handoverMs>] every second content frame comes as idle
//       until the cure: restart (streams started after the fault began run at
//       full rate), update (any configuration update), nudge (an update that
//       changes the minimum frame interval), mfi-toggle (an update that brings
//       the interval back after another one), refilter (a filter update),
//       reassert (a completed display configuration), none. Full rate resumes
//       handoverMs after the cure (for restart: after the new stream's start).
//   cap.rate=fps:<n>|stall             samples at most n per second, or none at all
//   cap.lagMs=<ms>                     display times lie that much before the refresh
//   cap.script=<json>|@<path>          scripted samples instead of composition
//                                      (frame_script.h)
//   cap.deliver=hang|hang:<ms>         every sample, once on its output queue, waits
//                                      there before its handler (so the queue is
//                                      blocked): until the knob is cleared or
//                                      changed, or that long

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/capture/content_filter.h"
#include "platform/capture/frame_info.h"
#include "platform/capture/stream_configuration.h"
#include "platform/core/error.h"
#include "platform/media/sample_buffer.h"
#include "platform/runtime/queue.h"

namespace plat::cap {

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  // The stream with id() streamID stopped by itself; on "capture.fw".
  // Nothing of the run it stopped is delivered after it.
  virtual void didStopWithError(uint64_t streamID, const Error& error) = 0;
};

// streamID is CaptureStream::id() of the delivering stream.
using SampleHandler =
    std::function<void(uint64_t streamID, const media::SampleBufferRef& sample, OutputType type)>;
using CompletionHandler = std::function<void(std::optional<Error> error)>;

// Counters of one stream since its creation.
struct StreamStats {
  int64_t refreshes = 0;        // refresh ticks the stream looked at
  int64_t complete = 0;         // complete samples delivered
  int64_t idle = 0;             // idle samples delivered
  int64_t blank = 0;            // blank samples delivered (display asleep)
  int64_t scripted = 0;         // scripted samples delivered
  int64_t droppedNoBuffer = 0;  // complete frames dropped: every pool buffer held
  int64_t droppedQueueFull = 0; // samples dropped: queueDepth samples waiting
  int64_t heldBack = 0;         // refreshes with damage held back by the minimum interval
};

enum class StreamState { created, starting, running, stopping, stopped, failed };
const char* stateName(StreamState state);

class CaptureStream {
 public:
  CaptureStream(ContentFilter filter, StreamConfiguration config,
                std::weak_ptr<StreamDelegate> delegate = {});
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  // A process-wide increasing number, never reused (the recorder's and the
  // knobs' name for it, and the token handlers and the delegate receive).
  uint64_t id() const;

  // Only before startCapture. Samples of `type` go to handler on sampleQueue.
  std::optional<Error> addOutput(OutputType type, SampleHandler handler, rt::Queue sampleQueue);

  void startCapture(CompletionHandler completion);
  // From any thread, the sample queue included.
  void stopCapture(CompletionHandler completion);
  // Applied between two frames; the completion follows the change.
  void updateConfiguration(const StreamConfiguration& config, CompletionHandler completion);
  void updateContentFilter(const ContentFilter& filter, CompletionHandler completion);

  StreamConfiguration configuration() const;
  ContentFilter contentFilter() const;
  StreamState state() const;
  StreamStats stats() const;
  // The compose-and-convert time of each complete frame since the last call,
  // in microseconds, oldest first (at most the last 4096): for benchmarks
  // and diagnostics.
  std::vector<uint32_t> takeFrameWorkTimes();

  class Core;  // internal

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace plat::cap
