#pragma once

// The capture-to-link pipeline of one display. It owns the capture streams
// of that display, takes every captured frame in on its serial queue
// "stream.frames", cuts the picture into the encoders' stripes (without
// copying), hands every stripe to its compression session, and sends each
// encoded stripe as a stripe message over the stream link. It answers the
// sender's acknowledgement, refresh, keyframe, bitrate and still requests,
// re-encodes a squeezed still picture in sharpening bursts, exports still
// pictures into a shared buffer, and replaces a misbehaving capture stream.
//
//   auto p = StreamPipeline::create(enc, link, 1920, 2.0, nullptr, 8192);
//   p->setFrameIntervalS(1.0 / 60);   // settings: before start
//   p->log_().setWraps(true);
//   p->start(displayID, opts);        // blocking, from a task; throws
//   ... p->takeStopError() ...
//   p->abandonCapture();              // before releasing the pipeline
//
// Ownership: one owner holds the pipeline (std::shared_ptr; create() is the
// only way to make one). The link's request callbacks, the heartbeat, the
// capture streams (it is their delegate and sample handler) and the
// encoders' output handlers hold it weakly. Releasing it cancels the
// heartbeat; the owner stops capture first (abandonCapture or stop).
//
// Threads and who owns what:
// - q ("stream.frames", user-interactive) is the capture sample queue of
//   every stream, and runs the heartbeat, the request hand-overs, the stop
//   notifications, the stop procedure, the stripe completions and the
//   repeat and sharpening timers. It owns every field not listed below:
//   busy_, mailbox_, last_, stillLatest_, stillPending_, stillArmed_,
//   clock_, lastSubmitNs_, lastCompleteNs_, active_, pending_, the
//   sharpening state (stillGen_, squeezed_, burstLeft_, burstFrames_,
//   sharpOn_, balance_, moved_, burstBytes_) and the conversion state.
//   Those are read and written on q alone; methods that touch them check
//   q_.isCurrent() in debug builds.
// - Atomics, written on q (or by the owner before start) and readable from
//   any thread: stopping_, gen_, phase_ (written by sendPhase on the
//   owner's task), captureEpoch_, restarting_, deliveryGeneration_,
//   nextIndex_, lastHandoverNs_, stillRevision_, every statistics counter,
//   and the scalar settings.
// - configLock_ guards filter_ and config_ (written by the start task and
//   by reapplyConfig/toggleFrameInterval, read by restart and configJSON).
// - settingsLock_ guards stillSlot_ and sharpen_.
// - guardLock_ guards halfRate_ and guardEvents_ (observed on q; the owner
//   sets the guard's period before start; the diagnostics read the events).
// - stopErrorLock_ guards stopError_ (set on q; collected by takeStopError
//   through q).
// - dirtyLock_ guards dirty_ (written on q, read by the diagnostic run).
// - seqLock_ guards seq_, statLock_ guards sentAUs_ and emptyOutputs_: the
//   encoders' output threads change them.
// - The BGRA conversion (still mode, 4:4:4) converts stripe 0 on q while its
//   row worker, one thread made with the conversion state, converts stripe
//   1 of the same reusable destination; q waits for it before submitting.
// - The encoders' output handlers (one thread per stripe session) touch only
//   the frame's own stripe cells of the log, seq_, the two output counters,
//   the encoders' rates and the link's send; everything else is handed to q
//   with the stripe completion.
// Lock order: a capture start attempt's lock before q (the start task enters
// q synchronously inside whileLive); q never waits for an attempt's lock.
// No lock of the pipeline is held while waiting for q or another queue.
//
// Bounded waits: start, abandonCapture, stop, takeStopError and
// resetFirstFrameDelivery read q (and the link's write queue) through
// boundedQueue (0.2 s), so a wedged capture queue never blocks the owner;
// none of them may be called on q. restart, reapplyConfig,
// toggleFrameInterval and reapplyFilter enter q with a plain q.sync and are
// called only from tasks that never run on q.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture/capture_stream.h"
#include "platform/capture/content_filter.h"
#include "platform/capture/stream_configuration.h"
#include "platform/core/value.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/sample_buffer.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/timer_source.h"
#include "stream/capture_options.h"
#include "stream/capture_start_attempt.h"
#include "stream/capture_start_settings.h"
#include "stream/half_rate_guard.h"
#include "stream/pts_clock.h"
#include "stream/session_progress.h"
#include "stream/sharpen_plan.h"
#include "stream/still_slot.h"
#include "stream/stream_frame.h"
#include "stream/stream_link.h"
#include "stream/stream_log.h"
#include "stream/stripe_balance.h"
#include "stream/stripe_encoders.h"

namespace pelio {

// Texts the pipeline records or logs (log lines begin with "stream: ").
inline constexpr std::string_view kCaptureQueuesUnresponsive = "capture queues unresponsive";
inline constexpr std::string_view kFormatMismatch = "capture buffer does not match encoder dimensions/format";
inline constexpr std::string_view kTransferFailedNV12 = "BGRA to video-range NV12 transfer failed";
inline constexpr std::string_view kTransferFailed444 = "BGRA to video-range 444v transfer failed";
inline constexpr std::string_view kRecoveryFailed = "capture recovery failed: ";
inline constexpr std::string_view kStoppedWithError = "stream: SCStream stopped with error: ";
inline constexpr std::string_view kWrapFailed = "stream: wrap failed ";
inline constexpr std::string_view kStageFirstFrame = "first frame delivered display=";
inline constexpr std::string_view kStageReady = "capture start ready display=";
inline constexpr std::string_view kStageRequested = "stream start requested display=";
// Configuration updates of the reapply operations wait at most this long
// for the capture framework's answer (the capture start's own limit).
inline constexpr std::string_view kUpdateTimedOut = "capture configuration update timed out";

// The printed "stripeMbps" entry of the encoders' bitrateJSON, as the
// bitrate log lines show it ("[10.1, 9.9]"), or "?" without one.
std::string stripeMbpsText(const plat::Dict& bitrateJSON);

// Action codes of the log's action column.
namespace FrameAction {
inline constexpr int8_t submitted = 1;
inline constexpr int8_t mailbox = 2;
inline constexpr int8_t superseded = 3;
inline constexpr int8_t repeat = 4;
inline constexpr int8_t unchanged = 5;
inline constexpr int8_t notEncoded = 6;
inline constexpr int8_t sharpen = 7;
}  // namespace FrameAction

// The stripe message header (56 bytes, little-endian), as sent before the
// Annex B bytes of every encoded stripe.
struct StripeHeader {
  uint8_t stripe = 0;
  uint8_t flags = 0;
  uint32_t frame = 0;
  uint32_t seq = 0;
  int32_t counter = -1;
  int64_t token = -1;
  uint64_t commitNs = 0;
  uint64_t captureNs = 0;
  uint64_t submitNs = 0;
  uint64_t encodedNs = 0;

  static constexpr size_t kSize = 56;
  plat::Bytes bytes() const;
  // nullopt unless `body` holds at least kSize bytes.
  static std::optional<StripeHeader> parse(const plat::Bytes& body);
};

class StreamPipeline : public plat::cap::StreamDelegate,
                       public std::enable_shared_from_this<StreamPipeline> {
 public:
  // Builds the pipeline, starts its 1 s heartbeat and installs its request
  // callbacks on the link. Never fails. shm: base address of the motion
  // helper's shared-memory mapping (its frame ring is read for commit
  // times), or null; it must stay mapped for the pipeline's life. cap: rows
  // of the per-frame log.
  static std::shared_ptr<StreamPipeline> create(std::shared_ptr<StripeEncoders> enc,
                                                std::shared_ptr<StreamLink> link, int64_t width,
                                                double scale, const void* shm, int64_t cap);
  ~StreamPipeline() override;
  StreamPipeline(const StreamPipeline&) = delete;
  StreamPipeline& operator=(const StreamPipeline&) = delete;

  // ---- Settings: set by the owner after create() and before start(). ----
  void setStillSlot(std::shared_ptr<StillSlot> slot);  // still mode on
  void setStillRevision(uint32_t revision);            // carried over from an earlier pipeline
  void setChroma444(bool on);                          // BGRA capture, 4:4:4 encoding
  void setSharpen(std::optional<SharpenPlan> plan);
  void setSharpenDelayMs(double ms);
  void setSplitByContent(bool on);
  void setReadCode(bool on);
  void setGuardEnabled(bool on);
  void setFrameIntervalS(double seconds);
  void setEncodeEnabled(bool on);
  void setGuardMakeBeforeBreak(bool on);
  // Edits the half-rate guard (its period, latency test, late limit).
  void configureHalfRate(const std::function<void(HalfRateGuard&)>& edit);

  // ---- Capture control (from the owner's task, never on q). ----

  // Starts capturing the display and returns once the first frame has been
  // sent completely over the link (with encodeEnabled false: once a complete
  // frame was logged). Blocking; throws CaptureStartFailure (the texts of
  // capture_start_attempt.h, kCaptureQueuesUnresponsive, "display <id> not
  // in SCShareableContent") or PlatformFailure. Every failure leaves the
  // pipeline stopped with no stream running. stage defaults to log().
  void start(uint32_t displayID, const CaptureOptions& opts, double timeout = CaptureStartSettings::seconds(),
             std::function<bool()> cancelled = {}, std::function<void(const std::string&)> stage = {});
  // The stop procedure within 0.2 s: stopping, epoch + 1, the mailbox frame
  // unlocked and dropped, last and stillLatest dropped, every stream told to
  // stop on a global queue. False when q did not answer in time.
  bool abandonCapture();
  void stop();
  // The recorded stop error, cleared; nullopt when none or q is stuck.
  std::optional<std::string> takeStopError();
  // Resets the link's first-frame bookkeeping (on its write queue) and
  // adopts the new delivery generation (on q), each within 0.2 s.
  bool resetFirstFrameDelivery(std::function<void()> onFirstFrame);

  // Replaces the capture stream by a fresh one over the same filter and
  // configuration: make before break (the old one delivers until the new
  // one's first complete frame), or break before make (the old one stopped
  // and awaited first, then pauseMs). Returns at once while stopped or while
  // another restart runs, giving false (true otherwise: the caller can tell
  // a restart that was skipped from one that ran). Blocking; throws, and
  // then records "capture recovery failed: ..." unless the pipeline was
  // stopped or restarted meanwhile.
  bool restart(bool makeBeforeBreak, double pauseMs);
  // Applies the configuration again (nudge: its minimum frame interval one
  // unit of its time scale longer first, accumulating).
  void reapplyConfig(bool nudge);
  // 1/60 s for about 0.1 s, then the remembered interval again.
  void toggleFrameInterval();
  void reapplyFilter();

  // ---- Description and statistics (any thread). ----
  plat::Dict configJSON() const;
  plat::Dict counters() const;
  // Records the run phase (0..127) and sends a phase message.
  void sendPhase(uint8_t phase);

  // ---- Capture framework callbacks. ----
  // The sample handler of every stream (on q).
  void didOutputSampleBuffer(uint64_t streamID, const plat::media::SampleBufferRef& sample,
                             plat::cap::OutputType type);
  // The stream delegate (any thread; handed over to q).
  void didStopWithError(uint64_t streamID, const plat::Error& error) override;

  // ---- Frame path (on q). ----
  // One captured sample: claims its log row, runs the guard, checks the
  // picture and sends it towards the encoders. arrival and displayTime are
  // host ticks. Gives the row, or nullopt when the log gave none.
  std::optional<int64_t> handle(const plat::media::PixelBufferRef& pb, int64_t status, uint64_t arrival,
                                std::optional<uint64_t> displayTime);
  // The 24-bit visual frame code of a picture whose base address is locked,
  // or -1.
  int32_t readBigCode(const plat::media::PixelBuffer& pb) const;
  // Whether two locked bi-planar pictures are byte-identical (visible bytes).
  static bool samePixels(const plat::media::PixelBuffer& a, const plat::media::PixelBuffer& b);
  // One stripe of a locked bi-planar picture as a pixel buffer of its own
  // that points into the picture's planes (no copy): `width` × stripe.h, the
  // chroma plane at row stripe.y / F with F 2 for 4:2:0 and 1 for 4:4:4.
  static plat::media::PixelBufferResult wrapStripe(const plat::media::PixelBuffer& picture, const StripeSpec& stripe,
                                                   size_t width);
  // The dirty-rectangle text of a frame's rectangle list ("x:y:w:h" joined
  // by ";", truncated toward zero); nullopt when the value is no list.
  static std::optional<std::string> dirtyText(const plat::Value& rects);

  // ---- Accessors. ----
  const std::shared_ptr<StripeEncoders>& enc() const { return enc_; }
  const std::shared_ptr<StreamLink>& link() const { return link_; }
  StreamLog& log_() const { return *streamLog_; }
  int64_t width() const { return width_; }
  double scale() const { return scale_; }
  const plat::rt::Queue& q() const { return q_; }
  SessionProgress& liveness() const { return *liveness_; }
  const std::shared_ptr<SessionProgress>& livenessRef() const { return liveness_; }

  int8_t phase() const { return phase_.load(std::memory_order_relaxed); }
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  // The current stop error without clearing it.
  std::optional<std::string> stopError() const;
  int64_t gen() const { return gen_.load(std::memory_order_relaxed); }
  int64_t captureEpoch() const { return captureEpoch_.load(std::memory_order_relaxed); }
  bool restarting() const { return restarting_.load(std::memory_order_relaxed); }
  int64_t deliveryGeneration() const { return deliveryGeneration_.load(std::memory_order_relaxed); }
  uint64_t lastHandoverNs() const { return lastHandoverNs_.load(std::memory_order_relaxed); }
  uint32_t nextIndex() const { return nextIndex_.load(std::memory_order_relaxed); }
  uint32_t stillRevision() const { return stillRevision_.load(std::memory_order_relaxed); }
  int64_t stillCopies() const { return stillCopies_.load(std::memory_order_relaxed); }
  // dirty rectangles of the logged frames, by row.
  std::map<int64_t, std::string> dirty() const;
  std::vector<plat::Dict> guardEvents() const;
  HalfRateGuard halfRate() const;

  int64_t unchangedSkipped() const { return unchangedSkipped_.load(std::memory_order_relaxed); }
  int64_t superseded() const { return superseded_.load(std::memory_order_relaxed); }
  int64_t repeats() const { return repeats_.load(std::memory_order_relaxed); }
  int64_t submitErrors() const { return submitErrors_.load(std::memory_order_relaxed); }
  int64_t readFailures() const { return readFailures_.load(std::memory_order_relaxed); }
  int64_t lockFailures() const { return lockFailures_.load(std::memory_order_relaxed); }
  int64_t sentAUs() const;
  int64_t emptyOutputs() const;
  int64_t sharpenBursts() const { return sharpenBursts_.load(std::memory_order_relaxed); }
  int64_t sharpenFrames() const { return sharpenFrames_.load(std::memory_order_relaxed); }
  int64_t sharpenSkipped() const { return sharpenSkipped_.load(std::memory_order_relaxed); }
  int64_t sharpenBytes() const { return sharpenBytes_.load(std::memory_order_relaxed); }
  int64_t burstsCut() const { return burstsCut_.load(std::memory_order_relaxed); }
  int64_t splits() const { return splits_.load(std::memory_order_relaxed); }

  std::shared_ptr<StillSlot> stillSlot() const;
  std::optional<SharpenPlan> sharpen() const;
  bool chroma444() const { return chroma444_.load(std::memory_order_relaxed); }
  double sharpenDelayMs() const { return sharpenDelayMs_.load(std::memory_order_relaxed); }
  double sharpenBudget() const { return sharpenBudget_.load(std::memory_order_relaxed); }
  bool splitByContent() const { return splitByContent_.load(std::memory_order_relaxed); }
  bool readCode() const { return readCode_.load(std::memory_order_relaxed); }
  bool guardEnabled() const { return guardEnabled_.load(std::memory_order_relaxed); }
  double frameIntervalS() const { return frameIntervalS_.load(std::memory_order_relaxed); }
  bool encodeEnabled() const { return encodeEnabled_.load(std::memory_order_relaxed); }
  bool guardMakeBeforeBreak() const { return guardMakeBeforeBreak_.load(std::memory_order_relaxed); }

  // q-only views, for tests and the self-tests (call inside q.sync).
  bool busy() const;
  bool mailboxFull() const;
  bool hasLast() const;
  bool stillArmed() const;
  std::optional<uint32_t> stillPending() const;
  bool sharpOn() const;
  int64_t burstLeft() const;
  plat::media::PixelBufferRef lastPicture() const;  // the picture of the last submitted frame
  uint64_t activeStreamID() const;   // 0: none
  uint64_t pendingStreamID() const;  // 0: none

  // Only create() can make the key.
  class Key {
    Key() = default;
    friend class StreamPipeline;
  };
  StreamPipeline(Key, std::shared_ptr<StripeEncoders> enc, std::shared_ptr<StreamLink> link, int64_t width,
                 double scale, const void* shm, int64_t cap);

  // BGRA to 4:2:0 / 4:4:4: the reusable destination and its row workers
  // (stripe_submission.cc).
  class Conversion;

 private:
  using FrameRef = std::shared_ptr<StreamFrame>;
  using StreamRef = std::shared_ptr<plat::cap::CaptureStream>;

  // Construction and control (stream_pipeline.cc).
  void installHeartbeat();
  void installRequests();
  bool stopProcedure();
  void startProcedure(const std::shared_ptr<CaptureStartAttempt>& attempt, uint32_t displayID,
                      const CaptureOptions& opts, const std::function<void(const std::string&)>& stage);
  plat::cap::SampleHandler sampleHandler();
  std::weak_ptr<plat::cap::StreamDelegate> delegate();
  void setStopError(std::string text);
  void stopStreamLater(StreamRef stream);
  bool isCurrentStream(uint64_t streamID) const;
  void onBitrateOnQ(double bitsPerSecond);

  // Frame intake (frame_intake.cc).
  void enqueueVideo(const FrameRef& frame);
  void scheduleRepeat();
  void repeatLast();
  // A new frame of an earlier picture in a log row of its own (repeats and
  // sharpening frames), its picture locked for the encoders; null when the
  // picture does not lock or the log has no row.
  FrameRef reencodeFrame(const FrameRef& source, int8_t action, uint8_t flags);
  uint64_t commitFor(int32_t code) const;

  // Submission and output (stripe_submission.cc).
  void submit(FrameRef frame, const std::optional<plat::Dict>& extra);
  std::optional<FrameRef> convert(const FrameRef& frame);
  void output(const FrameRef& frame, int64_t stripe, uint8_t bits, plat::Status status, uint32_t info,
              const plat::media::SampleBufferRef& sample);
  void stripeFailed(const FrameRef& frame, int64_t stripe, int32_t status);
  void stripeDone(const FrameRef& frame, int64_t stripe, bool squeezed, int64_t bytes);
  void stripeDoneOnQ(const FrameRef& frame, int64_t stripe, bool squeezed, int64_t bytes);

  // Sharpening (sharpening.cc).
  void newPicture();
  void scheduleSharpen(int64_t gen, double ms);
  void sharpenLast(bool first);
  void burstStep(const FrameRef& frame);
  void burstEnded(bool complete);

  // Stills (still_pictures.cc).
  void routeStill();
  void stillMotion();
  void exportStill(uint32_t revision, bool edit);
  void stillRequest(uint8_t type, uint32_t revision, bool ok);
  void advanceStillRevision();

  // Restart (capture_restart.cc).
  StreamRef makeStream(const plat::cap::ContentFilter& filter, const plat::cap::StreamConfiguration& config);
  StreamRef activeStream();
  // Runs one update call and waits for the framework's answer; throws.
  void awaitUpdate(const std::function<void(plat::cap::CompletionHandler)>& call);

  void assertOnQ() const;

  const std::shared_ptr<StripeEncoders> enc_;
  const std::shared_ptr<StreamLink> link_;
  const std::unique_ptr<StreamLog> streamLog_;
  const int64_t width_;
  const double scale_;
  const void* const shm_;
  const int64_t stripeHeight_;  // sum of the encoders' stripe heights
  const plat::rt::SerialQueue q_;
  const std::shared_ptr<SessionProgress> liveness_;
  plat::rt::TimerSource heartbeat_;  // set in create(), cancelled by the destructor

  std::atomic<int8_t> phase_{0};
  mutable std::mutex stopErrorLock_;
  std::optional<std::string> stopError_;  // guarded by stopErrorLock_; set on q
  bool busy_ = false;                     // q
  std::atomic<bool> stopping_{false};     // written on q

  std::mutex seqLock_;
  std::vector<uint32_t> seq_;  // guarded by seqLock_
  mutable std::mutex dirtyLock_;
  std::map<int64_t, std::string> dirty_;  // guarded by dirtyLock_
  mutable std::mutex statLock_;
  int64_t sentAUs_ = 0;       // guarded by statLock_
  int64_t emptyOutputs_ = 0;  // guarded by statLock_

  FrameRef mailbox_;      // q
  FrameRef last_;         // q
  mutable std::mutex settingsLock_;
  std::shared_ptr<StillSlot> stillSlot_;  // guarded by settingsLock_
  FrameRef stillLatest_;                  // q
  std::atomic<uint32_t> stillRevision_{0};
  std::optional<uint32_t> stillPending_;  // q
  bool stillArmed_ = false;               // q
  std::atomic<int64_t> stillCopies_{0};
  std::atomic<uint32_t> nextIndex_{0};
  uint64_t lastSubmitNs_ = 0;  // q
  PtsClock clock_;             // q
  std::atomic<double> frameIntervalS_{1.0 / 60};
  uint64_t lastCompleteNs_ = 0;  // q
  std::atomic<int64_t> unchangedSkipped_{0};
  std::atomic<int64_t> superseded_{0};
  std::atomic<int64_t> repeats_{0};
  std::atomic<int64_t> submitErrors_{0};
  std::atomic<int64_t> readFailures_{0};
  std::atomic<int64_t> lockFailures_{0};
  std::optional<SharpenPlan> sharpen_;  // guarded by settingsLock_
  std::atomic<bool> chroma444_{false};
  std::atomic<double> sharpenDelayMs_{150};
  std::atomic<double> sharpenBudget_{0.5};
  int64_t stillGen_ = 0;   // q
  bool squeezed_ = false;  // q
  int64_t burstLeft_ = 0;  // q
  int64_t burstFrames_ = 0;  // q
  bool sharpOn_ = false;   // q
  std::atomic<int64_t> sharpenBursts_{0};
  std::atomic<int64_t> sharpenFrames_{0};
  std::atomic<int64_t> sharpenSkipped_{0};
  std::atomic<int64_t> sharpenBytes_{0};
  std::atomic<int64_t> burstsCut_{0};
  std::atomic<bool> splitByContent_{false};
  // Made with the pipeline rather than on first use: the same values, and
  // the statistics may then read the split count from any thread.
  StripeBalance balance_;             // q
  std::atomic<int64_t> splits_{0};    // balance_.adjustments(), mirrored for other threads
  std::vector<bool> moved_;           // q
  std::vector<int64_t> burstBytes_;   // q

  mutable std::mutex configLock_;
  std::optional<plat::cap::ContentFilter> filter_;        // guarded by configLock_
  std::optional<plat::cap::StreamConfiguration> config_;  // guarded by configLock_
  StreamRef active_;   // q
  StreamRef pending_;  // q
  std::atomic<int64_t> gen_{0};
  std::atomic<int64_t> captureEpoch_{0};
  std::atomic<int64_t> deliveryGeneration_{0};
  std::atomic<bool> restarting_{false};
  std::atomic<uint64_t> lastHandoverNs_{0};
  std::atomic<bool> encodeEnabled_{true};
  std::atomic<bool> readCode_{true};
  std::atomic<bool> guardEnabled_{false};
  mutable std::mutex guardLock_;
  HalfRateGuard halfRate_;               // guarded by guardLock_
  std::atomic<bool> guardMakeBeforeBreak_{false};
  std::vector<plat::Dict> guardEvents_;  // guarded by guardLock_
  // Set on q when a complete frame is logged while encodeEnabled is false;
  // cleared by start(): such a start is ready without a delivered frame.
  std::atomic<bool> completeLogged_{false};
  // Made on first use (q), kept also when making them failed: the outer
  // optional says whether it was made, a null pointer that making failed.
  // (shared_ptr: its deleter is bound where Conversion is complete.)
  std::optional<std::shared_ptr<Conversion>> videoTransfer_;
  std::optional<std::shared_ptr<Conversion>> transfer444_;
};

}  // namespace pelio
