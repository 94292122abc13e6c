/*
 * Captures the display into a single encoder session and records, for samples arriving in the
 * measured span, their display times, supersessions and encode latencies. Samples and completions
 * meet on one serial queue, which decides whether a frame is submitted, waits or replaces the
 * waiting one. The phase function opens and closes the span with a flag, stops the capture, lets
 * the session drain, and only then copies the records.
 */
#include "bench/pipeline/single_session_phase.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/time_base.h"
#include "bench/support/completion_wait.h"
#include "platform/capture/capture_stream.h"
#include "platform/capture/frame_info.h"
#include "platform/capture/shareable_content.h"
#include "platform/runtime/serial_queue.h"
#include "stream/capture_options.h"
#include "stream/pts_clock.h"
#include "stream/stripe_encoders.h"

namespace pelio::bench {

namespace {

// The encoder side of the comparison: one session behind a one-frame
// mailbox. q owns busy_, mailbox_ and clock_; lock_ guards the records,
// which the session's output thread writes.
class SingleSession : public std::enable_shared_from_this<SingleSession> {
 public:
  SingleSession(plat::media::CompressionSessionRef session, plat::rt::Queue q)
      : session_(std::move(session)), q_(std::move(q)) {}

  const plat::rt::Queue& q() const { return q_; }
  void measure(bool on) { measuring_.store(on, std::memory_order_release); }

  plat::cap::SampleHandler handler() {
    // The handler holds only a weak reference, so a stream that keeps it does not keep this object
    // alive. weak_from_this needs the object to be owned by a shared_ptr, as the phase function
    // makes it.
    std::weak_ptr<SingleSession> weak = weak_from_this();
    return [weak](uint64_t, const plat::media::SampleBufferRef& sample, plat::cap::OutputType) {
      if (auto self = weak.lock()) self->take(sample);
    };
  }

  struct Records {
    int64_t captured = 0, encoded = 0, superseded = 0;
    std::vector<uint64_t> displays;
    std::vector<double> latencyMs;
  };
  Records records() const {
    std::lock_guard g(lock_);
    return records_;
  }
  // Until nothing is encoded and nothing waits, or 10 s.
  void waitIdle() {
    for (int i = 0; i < 1000; ++i) {
      bool idle = false;
      q_.sync([&] { idle = !busy_ && !mailbox_; });
      if (idle) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  // The measured flag is fixed at arrival and travels with the frame, so a frame that arrives in
  // the span still counts if its encoding ends afterwards, and a warm-up frame does not count if
  // it ends inside.
  struct Frame {
    plat::media::SampleBufferRef sample;
    uint64_t arrivalNs = 0;
    bool measured = false;
  };

  // Runs on q_, the queue the stream output was registered with, and may therefore touch busy_ and
  // mailbox_ without a lock. The arrival time is taken first so that reading the attachments
  // counts towards the latency.
  void take(const plat::media::SampleBufferRef& sample) {
    const uint64_t arrivalNs = hostNs(now());
    const bool measured = measuring_.load(std::memory_order_acquire);
    int64_t status = -1;
    uint64_t displayNs = 0;
    if (const auto* list = sample->sampleAttachments(); list && !list->empty()) {
      const plat::Dict& info = (*list)[0];
      if (auto it = info.find(plat::cap::kFrameStatus); it != info.end()) status = it->second.asInt().value_or(-1);
      if (auto it = info.find(plat::cap::kFrameDisplayTime); it != info.end())
        displayNs = hostNs(uint64_t(it->second.asInt().value_or(0)));
    }
    const bool complete = status == int64_t(plat::cap::FrameStatus::complete) && sample->imageBuffer();
    if (measured) {
      std::lock_guard g(lock_);
      // Display times are kept for incomplete samples too: a refresh that brought a sample without
      // a new picture is not a missing one. A sample without the attachment adds a zero, which the
      // gap count skips.
      records_.displays.push_back(displayNs);
      if (complete) ++records_.captured;
    }
    if (!complete) return;
    Frame frame{sample, arrivalNs, measured};
    if (!busy_) {
      submit(std::move(frame));
      return;
    }
    // With A encoding and B waiting, the arrival of C replaces B and adds one to superseded, but
    // only if B itself arrived in the span.
    if (mailbox_ && mailbox_->measured) {
      std::lock_guard g(lock_);
      ++records_.superseded;
    }
    mailbox_ = std::move(frame);
  }

  void submit(Frame frame) {
    // busy_ stays set until done runs on the queue. The mailbox is filled only while busy_ is set,
    // so it is empty whenever the session is free.
    busy_ = true;
    const auto times = clock_.next(hostNs(now()));
    std::weak_ptr<SingleSession> weak = weak_from_this();
    const plat::rt::Queue q = q_;
    // Shared with the completion, which keeps the sample and its image buffer alive while the
    // session works on them.
    auto held = std::make_shared<Frame>(std::move(frame));
    const plat::Status status = session_->encode(
        held->sample->imageBuffer(), times.pts, times.duration, {},
        [weak, q, held](plat::Status st, uint32_t, plat::media::SampleBufferRef out) {
          // Read before the lock and the queue hop, so neither adds to the latency. An arrival at
          // 2,000,000 ns and output at 9,500,000 ns give 7.5 ms.
          const uint64_t t = hostNs(now());
          auto self = weak.lock();
          if (!self) return;
          if (held->measured && st == plat::kStatusOK && out) {
            std::lock_guard g(self->lock_);
            ++self->records_.encoded;
            self->records_.latencyMs.push_back(double(t - held->arrivalNs) / 1e6);
          }
          // busy_ and mailbox_ belong to the queue, so the output thread only posts the next step
          // there instead of touching them.
          q.async([self] { self->done(); });
        });
    // A refused frame is dropped without being counted, and clearing busy_ lets the next sample be
    // submitted; otherwise every later frame would only wait in the mailbox.
    if (status != plat::kStatusOK) busy_ = false;
  }

  void done() {
    busy_ = false;
    if (!mailbox_) return;
    // Moved out and the slot emptied before submitting, because a moved-from optional still counts
    // as holding a value and would look like a waiting frame.
    Frame next = std::move(*mailbox_);
    mailbox_.reset();
    submit(std::move(next));
  }

  const plat::media::CompressionSessionRef session_;
  const plat::rt::Queue q_;
  std::atomic<bool> measuring_{false};
  bool busy_ = false;            // q
  std::optional<Frame> mailbox_;  // q
  PtsClock clock_;               // q
  mutable std::mutex lock_;
  Records records_;  // guarded by lock_
};

}  // namespace

PhaseFigures runSingleSessionPhase(const BenchDesktop& desk, double bitrate, double warmup, double seconds) {
  PhaseFigures f;
  f.name = "h264 1 session (" + std::to_string(desk.height()) + ")";
  // One stripe starting at row 0 with the full height covers the whole picture; the check below
  // ensures that session(0) is the only session.
  auto enc = StripeEncoders::create("h264", desk.width(), {StripeSpec{0, desk.height()}}, bitrate, 0, 100000, true,
                                    false);
  if (!enc || enc->sessionCount() != 1) {
    f.error = "no encoder session";
    return f;
  }
  plat::Error error;
  auto content = plat::cap::currentShareableContent(false, true, &error);
  auto display = content ? content->display(desk.display()) : std::nullopt;
  if (!display) {
    enc->finish();
    f.error = "display not shareable: " + error.description();
    return f;
  }
  CaptureOptions opts;
  opts.width = desk.width();
  opts.height = desk.height();
  opts.minFrameInterval = 1.0 / 120;
  auto single = std::make_shared<SingleSession>(enc->session(0),
                                                plat::rt::SerialQueue("bench.single", plat::rt::Qos::userInteractive));
  plat::cap::CaptureStream stream(plat::cap::ContentFilter(*display), opts.configuration());
  if (auto e = stream.addOutput(plat::cap::OutputType::screen, single->handler(), single->q())) {
    enc->finish();
    f.error = "addOutput: " + e->description();
    return f;
  }
  CompletionWait started;
  // The start completes asynchronously; the wait turns it into a blocking call whose empty string
  // means success.
  stream.startCapture(started.handler());
  if (std::string e = started.wait(10); !e.empty()) {
    enc->finish();
    f.error = "start: " + e;
    return f;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  single->measure(true);
  const double cpu0 = cpuSeconds();
  f.rssMB = sampleRssEachSecond(seconds, &f.seconds);
  f.cpuSeconds = cpuSeconds() - cpu0;
  // Frames flagged before this point may still be encoding; they are counted when they complete,
  // during the drain below.
  single->measure(false);
  CompletionWait stopped;
  stream.stopCapture(stopped.handler());
  stopped.wait(5);
  // Draining after the stop and before finish lets the last frame and a waiting one complete and
  // be recorded.
  single->waitIdle();
  enc->finish();

  const auto r = single->records();
  f.captured = r.captured;
  f.delivered = r.encoded;
  f.superseded = r.superseded;
  f.latencyMs = r.latencyMs;
  f.missedRefreshes = missedRefreshes(r.displays, 1e9 / 120);
  return f;
}

}  // namespace pelio::bench
