#pragma once

// The reference for the diagnostic encoder: the display the run command
// captures, captured the same way by a stream of this process ('420v', its
// full pixel size, 1/120 s minimum interval, queue depth 3, no cursor),
// with every complete frame submitted at once to ONE bare platform
// compression session made with the diagnostic encoder's properties
// (H.264 with low-latency rate control, real time, no reordering, High
// profile, the bitrate, the expected and maximum real-time frame rate, key
// frames 100,000 apart, speed over quality), with no wrapper, hook or file
// around it. Per frame it keeps the submission and output times in host
// ticks, the clock of the agent's frame log, so both can be cut to the
// run's motion phase afterwards.
//
//   auto made = BareSession::start(display, 3024, 1890, 40e6, 120);
//   if (auto* e = std::get_if<std::string>(&made)) fail(*e);
//   auto bare = std::get<std::shared_ptr<BareSession>>(made);
//   ... the run goes on ...
//   bare->stop();
//   std::vector<double> ms = bare->latencyMs(motionStart, settleStart);
//
// Threads: samples arrive on the serial queue "bench.bare"; the session's
// output thread records each output under `lock_`. stop() from the owner's
// thread; afterwards no record is added.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/capture/capture_stream.h"
#include "platform/media/compression_session.h"
#include "platform/runtime/serial_queue.h"

namespace pelio::bench {

class BareSession : public std::enable_shared_from_this<BareSession> {
 public:
  using Made = std::variant<std::shared_ptr<BareSession>, std::string>;

  // Waits up to 10 s for the display in the shareable content, then starts
  // the session and the stream. The error text when either cannot be made.
  static Made start(uint32_t display, int64_t width, int64_t height, double bitrate, double fps);

  // Stops the stream, then completes every frame submitted.
  void stop();

  // Submission → output in ms of the frames submitted from `fromTicks` up
  // to (not including) `toTicks` that came out with a sample.
  std::vector<double> latencyMs(uint64_t fromTicks, uint64_t toTicks) const;
  // Frames submitted in all, and those refused at submission.
  int64_t submitted() const;
  int64_t refused() const;

  BareSession(plat::media::CompressionSessionRef session, plat::rt::SerialQueue q);
  BareSession(const BareSession&) = delete;
  BareSession& operator=(const BareSession&) = delete;

 private:
  struct Frame {
    uint64_t submit = 0;
    uint64_t out = 0;  // 0: no sample came out (yet)
  };

  void take(const plat::media::SampleBufferRef& sample);

  const plat::media::CompressionSessionRef session_;
  const plat::rt::SerialQueue q_;
  std::unique_ptr<plat::cap::CaptureStream> stream_;  // set by start(), dropped by stop()

  mutable std::mutex lock_;
  std::vector<Frame> frames_;  // guarded by lock_; indexed by submission
  int64_t refused_ = 0;        // guarded by lock_
};

}  // namespace pelio::bench
