/*
 * Captures a display through its own stream and hands every complete frame straight to a hardware
 * H.264 session, to time the encoder alone. start() builds the session, then the stream, whose
 * samples arrive on q_ and go through take(). Each submitted frame gets an entry in frames_ with
 * its submit tick, and the encoder's callback later fills in the output tick. lock_ guards frames_
 * and refused_, which the sample queue, the encoder's callback and the reading caller share. Call
 * stop() before reading final figures, so that pending outputs have been recorded.
 */
#include "bench/diagnostics/bare_session.h"

#include <chrono>
#include <thread>
#include <utility>

#include "agent/time_base.h"
#include "bench/support/completion_wait.h"
#include "diagnostics/encoder.h"
#include "platform/capture/frame_info.h"
#include "platform/capture/shareable_content.h"
#include "stream/capture_options.h"

namespace pelio::bench {

namespace {

namespace media = plat::media;

constexpr double kDisplayWaitSeconds = 10;
// Applies separately to the start and to the stop of the stream.
constexpr double kStreamCallSeconds = 10;

// The display in the shareable content, waited for while the agent is
// still bringing it up.
std::optional<plat::cap::ShareableDisplay> shareableDisplay(uint32_t display) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(kDisplayWaitSeconds));
  for (;;) {
    // Asked for anew in each round, since the display may appear between two rounds. The deadline
    // is checked only after a look, so at least one look is made.
    auto content = plat::cap::currentShareableContent(false, true);
    if (auto found = content ? content->display(display) : std::nullopt) return found;
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// What the diagnostic encoder asks of its session, in its order; a
// property the session refuses is the session's loss, as there.
std::variant<media::CompressionSessionRef, std::string> bareSession(int64_t width, int64_t height, double bitrate,
                                                                    double fps) {
  media::CompressionSessionResult made =
      media::CompressionSession::create(static_cast<int32_t>(width), static_cast<int32_t>(height), media::kCodecH264,
                                        {.requireHardware = true, .lowLatency = true});
  if (!made) return "bare session: create status " + std::to_string(made.status);
  media::CompressionSession& s = *made.session;
  s.setProperty(media::kPropRealTime, true);
  // Without reordering, no frame is held back to wait for a later one, which would add to the
  // measured latency.
  s.setProperty(media::kPropAllowFrameReordering, false);
  s.setProperty(media::kPropProfileLevel, media::kProfileH264HighAutoLevel);
  s.setProperty(media::kPropAverageBitRate, bitrate);
  s.setProperty(media::kPropExpectedFrameRate, fps);
  s.setProperty(media::kPropMaxKeyFrameInterval, kEncoderMaxKeyFrameInterval);
  s.setProperty(media::kPropPrioritizeEncodingSpeedOverQuality, true);
  s.setProperty(media::kPropMaximumRealTimeFrameRate, fps);
  // Prepared before the first frame, so that setup work isn't charged to that frame's latency.
  if (plat::Status st = s.prepare(); st != plat::kStatusOK) return "bare session: prepare status " + std::to_string(st);
  // The session is a member of a local, which a plain return would copy rather than move.
  return std::move(made.session);
}

}  // namespace

BareSession::BareSession(media::CompressionSessionRef session, plat::rt::SerialQueue q)
    : session_(std::move(session)), q_(std::move(q)) {}

// Returns either a running session or a text naming the step that failed.
BareSession::Made BareSession::start(uint32_t display, int64_t width, int64_t height, double bitrate, double fps) {
  auto found = shareableDisplay(display);
  if (!found) return "display " + std::to_string(display) + " not shareable";
  auto session = bareSession(width, height, bitrate, fps);
  if (auto* error = std::get_if<std::string>(&session)) return *error;
  // It has to be owned by a shared_ptr, as here, because take() relies on weak_from_this().
  auto bare = std::make_shared<BareSession>(std::get<media::CompressionSessionRef>(std::move(session)),
                                            plat::rt::SerialQueue("bench.bare", plat::rt::Qos::userInteractive));
  CaptureOptions opts;
  opts.width = width;
  opts.height = height;
  opts.minFrameInterval = 1.0 / fps;
  bare->stream_ = std::make_unique<plat::cap::CaptureStream>(plat::cap::ContentFilter(*found), opts.configuration());
  // The session owns the stream and the stream keeps the handler, so a strong reference here would
  // form a cycle and keep the session alive.
  std::weak_ptr<BareSession> weak = bare;
  auto handler = [weak](uint64_t, const media::SampleBufferRef& sample, plat::cap::OutputType type) {
    if (auto self = weak.lock(); self && type == plat::cap::OutputType::screen && sample) self->take(sample);
  };
  if (auto e = bare->stream_->addOutput(plat::cap::OutputType::screen, handler, bare->q_))
    return "bare session: addOutput: " + e->description();
  CompletionWait started;
  bare->stream_->startCapture(started.handler());
  // An empty string means the stream started.
  if (std::string e = started.wait(kStreamCallSeconds); !e.empty()) return "bare session: start: " + e;
  return bare;
}

// As the measurement capture submits: at once, on the sample queue, every
// complete frame with its presentation time and no duration.
void BareSession::take(const media::SampleBufferRef& sample) {
  const std::vector<plat::Dict>* attachments = sample->sampleAttachments();
  if (!attachments || attachments->empty() || !sample->imageBuffer()) return;
  auto status = attachments->front().find(plat::cap::kFrameStatus);
  // Only status 0 goes on to the encoder. A status that is missing or not an integer is skipped
  // like any other value.
  if (status == attachments->front().end() || status->second.asInt() != int64_t{0}) return;
  size_t index = 0;
  {
    std::lock_guard g(lock_);
    // The callback keeps an index, not a pointer, because later frames can make the vector
    // reallocate. Entries are never removed, so the index stays good.
    index = frames_.size();
    // Entered before encode() so that the callback finds its entry however early it runs. An
    // output tick of 0 means no output yet.
    frames_.push_back({now(), 0});
  }
  std::weak_ptr<BareSession> weak = weak_from_this();
  // Called with lock_ released, as the output callback takes it too and may run before encode()
  // returns.
  const plat::Status st =
      session_->encode(sample->imageBuffer(), sample->presentationTime(), plat::clock::kInvalidTime, {},
                       [weak, index](plat::Status outStatus, uint32_t, media::SampleBufferRef out) {
                         // Read before anything else, so that waiting for the lock isn't counted
                         // as encoding time.
                         const uint64_t ticks = now();
                         auto self = weak.lock();
                         // A failed or empty output leaves the tick at 0, which keeps the frame
                         // out of the latencies.
                         if (!self || outStatus != plat::kStatusOK || !out) return;
                         std::lock_guard g(self->lock_);
                         self->frames_[index].out = ticks;
                       });
  // A refused frame keeps its entry, so it counts as submitted too: 100 frames with 3 refused give
  // 100 and 3.
  if (st != plat::kStatusOK) {
    std::lock_guard g(lock_);
    ++refused_;
  }
}

// The order matters: the stream ends first so that take() gets no more frames, then the pending
// outputs are drained into frames_, and only then is the session invalidated.
void BareSession::stop() {
  if (stream_) {
    CompletionWait stopped;
    stream_->stopCapture(stopped.handler());
    stopped.wait(kStreamCallSeconds);
    // The stream's destruction waits for a handler still running.
    stream_.reset();
  }
  session_->completeFrames();
  session_->invalidate();
}

// Selects by submit time, from fromTicks up to but not including toTicks. A frame submitted inside
// the window counts even if its output came after it.
std::vector<double> BareSession::latencyMs(uint64_t fromTicks, uint64_t toTicks) const {
  std::lock_guard g(lock_);
  std::vector<double> ms;
  for (const Frame& f : frames_) {
    // Skipping frames without output also keeps the unsigned subtraction below from wrapping
    // around.
    if (f.out == 0 || f.submit < fromTicks || f.submit >= toTicks) continue;
    ms.push_back(ticksToNs(f.out - f.submit) / 1e6);
  }
  return ms;
}

int64_t BareSession::submitted() const {
  std::lock_guard g(lock_);
  return static_cast<int64_t>(frames_.size());
}

int64_t BareSession::refused() const {
  std::lock_guard g(lock_);
  return refused_;
}

}  // namespace pelio::bench
