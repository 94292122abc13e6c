// Frame intake and scheduling: the capture callback with the hand-over from
// a pending stream, the per-sample log row, the half-rate guard, the format
// and lock checks, the visual frame code with the frame ring's commit time,
// the unchanged skip, the one-frame mailbox and the repeats that answer the
// sender's refresh and keyframe requests.

#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>

#include "agent/json_output.h"
#include "agent/log.h"
#include "agent/time_base.h"
#include "platform/capture/frame_info.h"
#include "platform/core/geometry.h"
#include "platform/runtime/task.h"
#include "stream/stream_pipeline.h"
#include "stream/stripe_flags.h"

namespace pelio {

namespace {

using plat::media::kLockReadOnly;

// The result points into the dictionary, so it is valid only while that entry lives.
const plat::Value* findKey(const plat::Dict& d, std::string_view key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

// Integer part of a product that names a pixel position; nullopt when it
// is not a finite number in range.
std::optional<int64_t> position(double v) {
  // Converting a double outside the int64_t range is undefined, so the bounds stay just inside it.
  // In range the fraction is dropped: 12.7 gives 12, -0.5 gives 0.
  if (!std::isfinite(v) || v < -9.0e18 || v > 9.0e18) return std::nullopt;
  return static_cast<int64_t>(std::trunc(v));
}

// Stores the row's arrival last, with release order, whichever way the
// intake leaves: a reader that sees the arrival sees the cells before it.
class ArrivalPublisher {
 public:
  ArrivalPublisher(StreamLog& log, int64_t row, uint64_t arrivalNs) : log_(log), row_(row), ns_(arrivalNs) {}
  ~ArrivalPublisher() { log_.arrival.publish(row_, ns_); }
  // A copy would publish the same row a second time from its own destructor.
  ArrivalPublisher(const ArrivalPublisher&) = delete;
  ArrivalPublisher& operator=(const ArrivalPublisher&) = delete;

 private:
  StreamLog& log_;
  int64_t row_;
  uint64_t ns_;
};

}  // namespace

// Decides which stream a sample belongs to, makes the hand-over if it is due, and passes the
// sample to handle(). Must run on the pipeline's queue, which is what lets it change active_ and
// pending_ without a lock.
void StreamPipeline::didOutputSampleBuffer(uint64_t streamID, const plat::media::SampleBufferRef& sample,
                                           plat::cap::OutputType type) {
  assertOnQ();
  const uint64_t arrival = now();
  if (type != plat::cap::OutputType::screen || !sample) return;
  if (stopping()) return;
  liveness_->mark();
  // The mark comes first, so under this fault the stream still looks alive although no picture
  // gets through.
  if (CaptureStartSettings::fault() == "no-frame") return;

  const plat::Dict* info = nullptr;
  if (const auto* list = sample->sampleAttachments(); list && !list->empty()) info = &(*list)[0];
  // -1 means that the sample carried no status; it matches neither 0 nor 1 in the half-rate guard.
  int64_t status = -1;
  std::optional<uint64_t> displayTime;
  if (info) {
    if (const auto* v = findKey(*info, plat::cap::kFrameStatus); v && v->asInt()) status = *v->asInt();
    // A negative time counts as missing, since the cast to unsigned would turn it into a huge one.
    if (const auto* v = findKey(*info, plat::cap::kFrameDisplayTime); v && v->asInt() && *v->asInt() >= 0)
      displayTime = static_cast<uint64_t>(*v->asInt());
  }

  plat::media::PixelBufferRef picture;
  // A sample of the active stream goes on whatever its status; without status 0 the picture stays
  // null, but the row is still logged and the guard still sees the turn.
  if (active_ && active_->id() == streamID) {
    if (status == 0) picture = sample->imageBuffer();
  } else if (pending_ && pending_->id() == streamID && status == 0) {
    StreamRef old = std::move(active_);
    active_ = std::move(pending_);
    pending_.reset();
    // Raised before handle() runs, so the row of the first picture already carries the new
    // generation.
    gen_.fetch_add(1, std::memory_order_relaxed);
    lastHandoverNs_.store(hostNs(arrival), std::memory_order_relaxed);
    if (old) {
      // The task owns the old stream until stopCapture has been called; an error from the stop is
      // ignored, as the new stream is already active.
      plat::rt::Task::detach([old = std::move(old)] { old->stopCapture([](std::optional<plat::Error>) {}); });
    }
    picture = sample->imageBuffer();
  } else {
    // Late samples of a replaced stream and idle ones of a pending stream end here without using
    // up a log row.
    return;
  }

  const auto row = handle(picture, status, arrival, displayTime);
  if (phase() > 1 && picture && row && info) {
    if (const auto* rects = findKey(*info, plat::cap::kFrameDirtyRects)) {
      if (auto text = dirtyText(*rects)) {
        std::lock_guard g(dirtyLock_);
        dirty_[*row] = std::move(*text);
      }
    }
  }
}

// Gives one x:y:w:h group per rectangle, joined by semicolons: origin (10.7, 0) with size 64 by 32
// becomes "10:0:64:32". A value that is no array gives nullopt, an empty array an empty text.
std::optional<std::string> StreamPipeline::dirtyText(const plat::Value& rects) {
  const plat::Array* list = rects.asArray();
  if (!list) return std::nullopt;
  std::string text;
  bool first = true;
  for (const auto& r : *list) {
    auto rect = plat::rectFromDict(r);
    if (!rect) continue;
    auto x = position(rect->origin.x), y = position(rect->origin.y);
    auto w = position(rect->size.width), h = position(rect->size.height);
    // Values that name no pixel are left out like entries that are no rectangle.
    if (!x || !y || !w || !h) continue;
    // Tracks written groups rather than list positions, so a skipped first entry leaves no leading
    // semicolon.
    if (!first) text += ';';
    first = false;
    text += std::to_string(*x) + ':' + std::to_string(*y) + ':' + std::to_string(*w) + ':' + std::to_string(*h);
  }
  return text;
}

// Logs one sample and takes its picture as far as it can go. Returns the row even when the picture
// is refused or skipped; nullopt means only that the log gave no row, and then the picture is
// dropped as well.
std::optional<int64_t> StreamPipeline::handle(const plat::media::PixelBufferRef& pb, int64_t status,
                                              uint64_t arrival, std::optional<uint64_t> displayTime) {
  assertOnQ();
  if (!stopping()) liveness_->mark();
  const auto claimed = streamLog_->claim();
  if (!claimed) return std::nullopt;
  const int64_t row = *claimed;
  StreamLog& L = *streamLog_;
  const uint64_t arrivalNs = hostNs(arrival);
  // 0 stands for no display time, and the half-rate guard accepts no pattern containing it.
  const uint64_t displayNs = displayTime ? hostNs(*displayTime) : 0;
  L.displayTime.set(row, displayNs);
  L.status.set(row, static_cast<int8_t>(status));
  L.phase.set(row, phase());
  L.gen.set(row, gen());
  ArrivalPublisher publish(L, row, arrivalNs);

  if (guardEnabled()) {
    bool fire = false;
    bool record = false;
    plat::Dict event;
    {
      std::lock_guard g(guardLock_);
      auto seen = halfRate_.observe(static_cast<int8_t>(status), arrivalNs, displayNs);
      fire = seen.fire;
      // A back-off is recorded although it does not fire; observations held back by the cooldown
      // or a running back-off are not.
      record = fire || seen.info.count("backoffS") > 0;
      if (record) {
        event = std::move(seen.info);
        event["atNs"] = arrivalNs;
        event["fired"] = fire;
        event["gen"] = gen();
        // Stored as a copy, because the event is still needed for the log line written after the
        // lock is released.
        guardEvents_.push_back(event);
      }
    }
    if (record) {
      log(std::string("stream: half-rate guard ") + (fire ? "restarts the stream" : "backs off") + " " +
          jsonString(event));
    }
    if (fire) {
      // Held weakly, so a task that starts after the last owner let go does nothing instead of
      // restarting a dead pipeline.
      std::weak_ptr<StreamPipeline> weak = weak_from_this();
      const bool makeBeforeBreak = guardMakeBeforeBreak();
      plat::rt::Task::detach([weak, makeBeforeBreak] {
        auto self = weak.lock();
        if (!self) return;
        try {
          self->restart(makeBeforeBreak, 0);
        } catch (...) {
          // The restart records its own stop error.
        }
      });
    }
  }

  // Samples without a picture stop here, after the log and the guard have had them.
  if (!pb || stopping()) return row;

  const auto slot = stillSlot();
  const bool bgra = slot || chroma444();
  const plat::media::FourCC expected = bgra ? plat::media::kPixelFormatBGRA : plat::media::kPixelFormat420v;
  // BGRA is a packed format and reports 0 planes; 420v has one luma and one chroma plane.
  const size_t planes = bgra ? 0 : 2;
  if (pb->pixelFormat() != expected || static_cast<int64_t>(pb->width()) != width_ ||
      static_cast<int64_t>(pb->height()) != stripeHeight_ || pb->planeCount() != planes) {
    setStopError(std::string(kFormatMismatch));
    return row;
  }

  if (slot) {
    // This frame is stored unlocked; reencodeFrame() takes the lock when a repeat needs it.
    stillLatest_ = std::make_shared<StreamFrame>(row, pb, -1, 0, arrivalNs);
    advanceStillRevision();
    routeStill();
    return row;
  }

  // From here on each exit must either unlock the buffer or pass the locked frame to
  // enqueueVideo().
  if (pb->lock(kLockReadOnly) != plat::kStatusOK) {
    lockFailures_.fetch_add(1, std::memory_order_relaxed);
    return row;
  }

  int32_t code = -1;
  uint64_t commit = 0;
  if (readCode()) code = readBigCode(*pb);
  if (!readCode() || code == -1) {
    readFailures_.fetch_add(1, std::memory_order_relaxed);
    code = -1;
  } else {
    commit = commitFor(code);
  }
  L.counter.set(row, code);
  L.commit.set(row, commit);

  if (!encodeEnabled()) {
    pb->unlock(kLockReadOnly);
    L.action.set(row, FrameAction::notEncoded);
    completeLogged_.store(true, std::memory_order_relaxed);
    return row;
  }

  const uint64_t t = arrivalNs;
  // Compares only when nothing is being encoded or waiting and more than 50 ms have passed since
  // the last complete picture: a gap of exactly 50 ms is not compared. Testing t >=
  // lastCompleteNs_ first keeps the unsigned difference from wrapping. A buffer is not compared
  // with itself, as that would match whatever it holds.
  if (link_->firstFrameDelivered().isSet() && !busy_ && !mailbox_ && last_ && t >= lastCompleteNs_ &&
      t - lastCompleteNs_ > 50'000'000 && last_->pb != pb && last_->pb->lock(kLockReadOnly) == plat::kStatusOK) {
    const bool same = samePixels(*pb, *last_->pb);
    last_->pb->unlock(kLockReadOnly);
    if (same) {
      pb->unlock(kLockReadOnly);
      L.action.set(row, FrameAction::unchanged);
      unchangedSkipped_.fetch_add(1, std::memory_order_relaxed);
      // A skipped picture also restarts the 50 ms, so one that follows 8 ms later is enqueued
      // without a comparison.
      lastCompleteNs_ = t;
      return row;
    }
  }

  enqueueVideo(std::make_shared<StreamFrame>(row, pb, code, commit, t));
  lastCompleteNs_ = t;
  return row;
}

// Both buffers must be locked by the caller. Anything but two planes counts as different, so BGRA
// pictures are never skipped as unchanged.
bool StreamPipeline::samePixels(const plat::media::PixelBuffer& a, const plat::media::PixelBuffer& b) {
  if (a.planeCount() != 2 || b.planeCount() != 2) return false;
  if (a.pixelFormat() != b.pixelFormat() || a.height() != b.height() || a.width() != b.width()) return false;
  const uint8_t* a0 = a.baseAddressOfPlane(0);
  const uint8_t* a1 = a.baseAddressOfPlane(1);
  const uint8_t* b0 = b.baseAddressOfPlane(0);
  const uint8_t* b1 = b.baseAddressOfPlane(1);
  if (!a0 || !a1 || !b0 || !b1) return false;
  auto same = [](const uint8_t* pa, size_t ra, const uint8_t* pb, size_t rb, size_t rows, size_t bytes) {
    for (size_t r = 0; r < rows; ++r) {
      // Goes row by row because the two strides may differ and the padding after a row is not part
      // of the picture.
      if (std::memcmp(pa + r * ra, pb + r * rb, bytes) != 0) return false;
    }
    return true;
  };
  if (!same(a0, a.bytesPerRowOfPlane(0), b0, b.bytesPerRowOfPlane(0), a.heightOfPlane(0), a.widthOfPlane(0)))
    return false;
  // Chroma width counts CbCr pairs of two bytes: a picture 1920 wide has 960 pairs, hence 1920
  // bytes a row.
  return same(a1, a.bytesPerRowOfPlane(1), b1, b.bytesPerRowOfPlane(1), a.heightOfPlane(1), 2 * a.widthOfPlane(1));
}

// Takes over a locked frame. Of frames A, B and C arriving while the encoder is busy, only C stays
// in the mailbox; A and B end as superseded.
void StreamPipeline::enqueueVideo(const FrameRef& frame) {
  assertOnQ();
  StreamLog& L = *streamLog_;
  if (!busy_) {
    L.action.set(frame->row, FrameAction::submitted);
    submit(frame, std::nullopt);
    return;
  }
  if (mailbox_) {
    // The replaced frame will not be submitted, so its lock has to be released here.
    mailbox_->pb->unlock(kLockReadOnly);
    L.action.set(mailbox_->row, FrameAction::superseded);
    superseded_.fetch_add(1, std::memory_order_relaxed);
  }
  mailbox_ = frame;
  L.action.set(frame->row, FrameAction::mailbox);
}

// Wraps an earlier picture in a new row and returns it locked, or returns null with no lock held.
// The lock comes before the claim, so a buffer that cannot be locked uses up no row.
StreamPipeline::FrameRef StreamPipeline::reencodeFrame(const FrameRef& source, int8_t action, uint8_t flags) {
  assertOnQ();
  if (source->pb->lock(kLockReadOnly) != plat::kStatusOK) return nullptr;
  const auto claimed = streamLog_->claim();
  if (!claimed) {
    source->pb->unlock(kLockReadOnly);
    return nullptr;
  }
  const int64_t row = *claimed;
  StreamLog& L = *streamLog_;
  L.status.set(row, 0);
  L.phase.set(row, phase());
  L.action.set(row, action);
  L.counter.set(row, source->counter);
  L.commit.set(row, source->tCommit);
  L.arrival.publish(row, hostNs(now()));
  // The capture time stays that of the source, while the row's arrival is the moment of the
  // repeat.
  auto frame = std::make_shared<StreamFrame>(row, source->pb, source->counter, source->tCommit, source->tCapture);
  frame->flags = flags;
  return frame;
}

void StreamPipeline::scheduleRepeat() {
  assertOnQ();
  // Strong: the attempt is 12 ms away and must run even if the owner just let go.
  auto self = shared_from_this();
  q_.asyncAfter(std::chrono::milliseconds(12), [self] { self->repeatLast(); });
}

void StreamPipeline::repeatLast() {
  assertOnQ();
  // A waiting mailbox frame makes a repeat needless, as it is newer than anything that could be
  // repeated.
  if (busy_ || stopping() || mailbox_ || !enc_->anyRequest()) return;
  const FrameRef source = stillLatest_ ? stillLatest_ : last_;
  if (!source) return;
  const uint64_t t = hostNs(now());
  // Needs just over 10 ms since the last submission, which the 12 ms delay of scheduleRepeat()
  // clears if nothing was submitted meanwhile. A time before that submission is refused too, since
  // the subtraction would wrap.
  if (t < lastSubmitNs_ || t - lastSubmitNs_ < 10'000'001) return;
  const FrameRef frame = reencodeFrame(source, FrameAction::repeat, kFlagRepeat);
  if (!frame) return;
  // Reached only with a frame in hand, so a failed repeat changes neither the still revision nor
  // the count.
  if (stillSlot()) {
    advanceStillRevision();
    stillMotion();
  }
  repeats_.fetch_add(1, std::memory_order_relaxed);
  submit(frame, std::nullopt);
}

}  // namespace pelio
