#pragma once

// The measurement capture of the diagnostic commands: captures one display
// and records one FrameLog row per screen sample (status, times, dirty
// rectangles, scale information and the small frame code the motion helper
// draws near the top-left corner). With an Encoder attached every complete
// frame is also submitted to it, optionally with at most one frame inside
// the encoder at a time; once per run one frame can be written as a PGM.
//
//   auto capture = Capturer::create(opts, 4000);
//   capture->setReadCode(false);                    // settings before start
//   if (auto error = capture->start(displayID)) return fail("capture start: " + error->description());
//   capture->setPhase(1);                           // any time
//   capture->stop();
//   const FrameLog& log = capture->log();           // only after stop()
//
// Threads: samples arrive on the capture's own serial queue "sck.frames"
// (user-interactive); only that queue appends rows and counts
// completeSeen and skippedInFlight. The settings (encoder, oneInFlight,
// readCode, scaleForCode, dump) are set on the owner's thread before
// start() and only read afterwards; phase is an atomic any thread may set.
// The stop notification comes on the capture service's queue and writes
// stopError under `lock_`. start() and stop() block their caller, each
// wait bounded by the capture-start time limit; stop() ends with an empty
// synchronous block on "sck.frames", so once it returns no handler is
// writing the log. The encoder's output thread gives the inFlight permit
// back through releaseInFlight().
//
// Destruction: the stream (if stop() was not called) is dropped with the
// object, which stops it silently; the sample handler and the delegate
// hold the object weakly, so nothing arrives into a capture that is gone.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/encoder.h"
#include "diagnostics/frame_log.h"
#include "platform/capture/capture_stream.h"
#include "platform/core/error.h"
#include "platform/media/pixel_buffer.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/serial_queue.h"
#include "stream/capture_options.h"

namespace pelio {

inline constexpr std::string_view kCaptureQueueLabel = "sck.frames";
// Errors of start() (domain kPelioErrorDomain of motion_app.h, "pelio").
inline constexpr int64_t kCaptureNoDisplayCode = 2;   // "display <id> not in SCShareableContent"
inline constexpr int64_t kCaptureNoDepthCode = 3;     // every depth refused, or the depth out of range
inline constexpr int64_t kCaptureTimedOutCode = 4;    // the service did not answer in time
// How often, and how far apart, the shareable content is asked for the
// display before start() gives up.
inline constexpr int kCaptureContentAttempts = 40;
inline constexpr double kCaptureContentRetrySeconds = 0.1;
// The complete frame that is dumped, counted from 1.
inline constexpr int64_t kCaptureDumpAfter = 240;

class Capturer : public plat::cap::StreamDelegate, public std::enable_shared_from_this<Capturer> {
 public:
  // A capture of opts.width × opts.height pixels with a log of `cap` rows.
  static std::shared_ptr<Capturer> create(const CaptureOptions& opts, int64_t cap);

  // Settings, before start() (checked in debug builds).
  void setEncoder(std::shared_ptr<Encoder> encoder);
  void setOneInFlight(bool on);
  void setReadCode(bool on);
  // Pixels per point of the captured display, placing the frame code.
  void setScaleForCode(double scale);
  void setDump(std::optional<std::filesystem::path> path, int64_t after = kCaptureDumpAfter);

  // The label copied into every new row; any thread, any time.
  void setPhase(int8_t phase) { phase_.store(phase, std::memory_order_relaxed); }

  // Finds the display in the shareable content (40 tries, 0.1 s apart),
  // then starts a stream at the preferred queue depth, or the next deeper
  // one up to 8 when a depth is refused. nullopt when samples flow. Errors:
  // "pelio" 2 "display <id> not in SCShareableContent"; "pelio" 3 with the
  // refused depths' texts joined by " | ", or "queue depth <d> out of
  // range" for a preferred depth outside 1-8 (nothing tried); "pelio" 4
  // when the content request or a start does not answer within the
  // capture-start time limit; the service's own error for a failed content
  // request or output. Once per object.
  std::optional<plat::Error> start(uint32_t displayID);

  // Stops the stream (waiting at most the capture-start time limit; a
  // failure is ignored), drops it, and waits for the handler in progress.
  // Afterwards no row is added. Again: nothing more happens. Never on
  // "sck.frames" itself (checked in debug builds).
  void stop();

  // Gives back the permit of the frame inside the encoder (the run
  // command's output hook, on the encoder's thread).
  void releaseInFlight();

  // Read after stop().
  const FrameLog& log() const { return log_; }
  // The run command's output hook fills the encoder columns of the rows.
  FrameLog& log() { return log_; }
  const CaptureOptions& options() const { return opts_; }
  int64_t queueDepthUsed() const { return queueDepthUsed_.load(std::memory_order_relaxed); }
  // The refused depths before the one that started ("depth <d>: <text>",
  // joined by " | "); nullopt when the first depth started.
  std::optional<std::string> startError() const;
  // The full description of the error the stream stopped with.
  std::optional<std::string> stopError() const;
  int64_t skippedInFlight() const { return skippedInFlight_.load(std::memory_order_relaxed); }
  int64_t completeSeen() const { return completeSeen_.load(std::memory_order_relaxed); }
  bool oneInFlight() const { return oneInFlight_; }

  // The small frame code: 32 cells on row trunc(24 s) at columns
  // trunc(s × (24 + 16 i)), a bright cell (luma, or green of a 32-bit
  // picture, at least 129) a 1, bit 0 leftmost; the low 24 bits when the
  // four bytes XOR to 0xA5. -1 for a failed check, a picture without
  // memory, a scale that is not finite and positive, or a sampled point
  // outside the picture.
  static int64_t readCounter(plat::media::PixelBuffer& picture, double scale);
  // "P5 <w> <h> 255\n" and the rows of plane 0 (the green bytes of a 32-bit
  // picture), replacing the file; never written through a symlink, nothing
  // for a picture without memory, a failed write ignored.
  static void dumpPGM(plat::media::PixelBuffer& picture, const std::filesystem::path& path);

  // Only create() can make the key.
  struct Key {
   private:
    Key() = default;
    friend class Capturer;
  };
  Capturer(Key, const CaptureOptions& opts, int64_t cap);
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;

  void didStopWithError(uint64_t streamID, const plat::Error& error) override;

 private:
  using StreamRef = std::shared_ptr<plat::cap::CaptureStream>;

  void didOutputSample(uint64_t streamID, const plat::media::SampleBufferRef& sample, plat::cap::OutputType type);
  void recordComplete(size_t row, const plat::Dict& info, const plat::media::SampleBuffer& sample);
  void submit(size_t row, const plat::media::SampleBuffer& sample);
  bool settingsOpen() const { return !started_.load(std::memory_order_relaxed); }

  const CaptureOptions opts_;
  FrameLog log_;  // rows appended on q_ alone
  const plat::rt::SerialQueue q_;
  const plat::rt::Semaphore inFlight_{1};

  // Settings: written before start(), then only read.
  std::shared_ptr<Encoder> encoder_;
  bool oneInFlight_ = false;
  bool readCode_ = true;
  double scaleForCode_ = 2.0;
  std::optional<std::filesystem::path> dumpPath_;
  int64_t dumpAfter_ = kCaptureDumpAfter;

  std::atomic<int8_t> phase_{0};
  std::atomic<bool> started_{false};
  std::atomic<int64_t> queueDepthUsed_{0};
  std::atomic<int64_t> skippedInFlight_{0};  // written on q_
  std::atomic<int64_t> completeSeen_{0};     // written on q_
  std::atomic<uint64_t> streamID_{0};        // the stream whose stop notification counts

  mutable std::mutex lock_;
  StreamRef stream_;                     // guarded by lock_
  std::optional<std::string> startError_;  // guarded by lock_
  std::optional<std::string> stopError_;   // guarded by lock_
};

}  // namespace pelio
