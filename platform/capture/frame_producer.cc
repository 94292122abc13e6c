#include "platform/capture/frame_producer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/capture/capture_error.h"
#include "platform/capture/capture_knobs.h"
#include "platform/clock/clock.h"
#include "platform/core/geometry.h"
#include "platform/desktop/permission.h"
#include "platform/desktop/reconfigure.h"
#include "platform/media/converter420.h"
#include "platform/runtime/thread_name.h"

namespace plat::cap {

namespace {

// A complete frame may come this much before the minimum interval has fully
// passed: refresh ticks jitter, and a minimum interval of exactly one refresh
// period (or a hair above, after a nudge) must not halve the rate.
constexpr uint64_t kIntervalToleranceNs = 500'000;
// Refresh period used for a display whose mode reports 0 Hz.
constexpr uint64_t kFallbackPeriodNs = 16'666'667;

uint64_t ticksFromNs(double ns) { return ns <= 0 ? 0 : clock::nsToTicks(uint64_t(ns)); }

Value rectValue(const RectPx& r) {
  return rectToDict(Rect{{double(r.x), double(r.y)}, {double(r.w), double(r.h)}});
}

// A BGRA picture of the given size in one colour, converted to `format`.
media::PixelBufferRef filledPicture(media::FourCC format, size_t w, size_t h, const uint8_t bgr[3]) {
  auto bgra = media::PixelBuffer::create(media::kPixelFormatBGRA, w, h);
  if (!bgra) return nullptr;
  for (size_t y = 0; y < h; ++y) {
    uint8_t* row = bgra.buffer->baseAddress() + y * bgra.buffer->bytesPerRow();
    for (size_t x = 0; x < w; ++x) {
      row[4 * x] = bgr[0];
      row[4 * x + 1] = bgr[1];
      row[4 * x + 2] = bgr[2];
      row[4 * x + 3] = 255;
    }
  }
  if (format == media::kPixelFormatBGRA) return bgra.buffer;
  auto out = media::PixelBuffer::create(format, w, h);
  if (!out) return nullptr;
  media::BGRAView src{bgra.buffer->baseAddress(), bgra.buffer->bytesPerRow(), w, h};
  media::BiPlanarView dst{out.buffer->baseAddressOfPlane(0), out.buffer->bytesPerRowOfPlane(0),
                          out.buffer->baseAddressOfPlane(1), out.buffer->bytesPerRowOfPlane(1)};
  media::convertBGRATo420Rows(src, dst,
                              format == media::kPixelFormat420f ? media::YCbCrRange::full
                                                                : media::YCbCrRange::video,
                              0, h);
  return out.buffer;
}

}  // namespace

StreamStats StreamCounters::snapshot() const {
  StreamStats s;
  s.refreshes = refreshes.load(std::memory_order_relaxed);
  s.complete = complete.load(std::memory_order_relaxed);
  s.idle = idle.load(std::memory_order_relaxed);
  s.blank = blank.load(std::memory_order_relaxed);
  s.scripted = scripted.load(std::memory_order_relaxed);
  s.droppedNoBuffer = droppedNoBuffer.load(std::memory_order_relaxed);
  s.droppedQueueFull = droppedQueueFull.load(std::memory_order_relaxed);
  s.heldBack = heldBack.load(std::memory_order_relaxed);
  return s;
}

void StreamCounters::noteWork(uint32_t us) {
  std::lock_guard lock(workMutex_);
  if (work_.size() >= kMaxWorkTimes) work_.pop_front();
  work_.push_back(us);
}

std::vector<uint32_t> StreamCounters::takeWork() {
  std::lock_guard lock(workMutex_);
  std::vector<uint32_t> out(work_.begin(), work_.end());
  work_.clear();
  return out;
}

FrameProducer::FrameProducer(Settings settings, FrameSink& sink, std::shared_ptr<StreamCounters> counters)
    : sink_(sink),
      counters_(std::move(counters)),
      streamID_(settings.streamID),
      run_(settings.run),
      startTicks_(clock::now()),
      config_(std::move(settings.config)),
      displayID_(settings.displayID),
      firstFrameNone_(settings.firstFrameNone),
      script_(std::move(settings.script)),
      halfRate_(startTicks_) {
  // Noted before the thread runs, so "the latest started stream" follows the start order.
  noteStreamRunning(streamID_);
  thread_ = std::thread([this] { run(); });
}

FrameProducer::~FrameProducer() { stop(); }

void FrameProducer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  failPendingChanges();
}

void FrameProducer::update(const StreamConfiguration& config, AppliedHandler applied) {
  std::unique_lock lock(mutex_);
  if (stopRequested_ || ended_) {
    lock.unlock();
    answer(std::move(applied), makeError(kErrAttemptToUpdateStreamState, kTextNotRunning));
    return;
  }
  changes_.push_back({config, std::nullopt, std::move(applied)});
}

void FrameProducer::refilter(uint32_t displayID, AppliedHandler applied) {
  std::unique_lock lock(mutex_);
  if (stopRequested_ || ended_) {
    lock.unlock();
    answer(std::move(applied), makeError(kErrAttemptToUpdateStreamState, kTextNotRunning));
    return;
  }
  changes_.push_back({std::nullopt, displayID, std::move(applied)});
}

void FrameProducer::failPendingChanges() {
  std::vector<Change> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(changes_);
  }
  for (auto& c : left) answer(std::move(c.applied), makeError(kErrAttemptToUpdateStreamState, kTextNotRunning));
}

void FrameProducer::answer(AppliedHandler applied, std::optional<Error> error) {
  sink_.post([applied = std::move(applied), error = std::move(error)] { applied(error); });
}

bool FrameProducer::waitUntil(uint64_t tick) {
  std::unique_lock lock(mutex_);
  while (!stopRequested_) {
    const uint64_t now = clock::now();
    if (now >= tick) return true;
    uint64_t ns = clock::ticksToNs(tick) - clock::ticksToNs(now);
    wake_.wait_for(lock, std::chrono::nanoseconds(std::max<uint64_t>(ns, 1000)));
  }
  return false;
}

void FrameProducer::run() {
  rt::setCurrentThreadName("capture.compose");
  uint64_t last = clock::now();
  while (!ended_) {
    auto grid = desk::refreshGrid(displayID_);
    if (!grid) {
      fail(kErrNoDisplay, kTextDisplayRemoved);
      break;
    }
    uint64_t tick;
    const uint64_t now = clock::now();
    if (grid->periodTicks == 0) {
      tick = std::max(last, now) + clock::nsToTicks(kFallbackPeriodNs);
    } else {
      // A frame that took longer than a refresh skips the refreshes it missed.
      tick = grid->nextAfter(std::max(last, now > grid->periodTicks ? now - grid->periodTicks : 0));
      if (tick <= last) tick = grid->nextAfter(last);
    }
    if (!waitUntil(tick)) break;
    last = tick;
    refresh(tick);
  }
  noteStreamStopped(streamID_);
  ended_ = true;
}

void FrameProducer::fail(int64_t code, std::string_view text) {
  ended_ = true;
  failPendingChanges();
  sink_.stoppedWithError(run_, makeError(code, text));
}

void FrameProducer::applyChanges(uint64_t tick) {
  std::vector<Change> changes;
  {
    std::lock_guard lock(mutex_);
    changes.swap(changes_);
  }
  for (auto& c : changes) {
    if (c.config) {
      const StreamConfiguration before = config_;
      config_ = *c.config;
      halfRate_.configurationUpdated(before, config_, tick);
      if (before.showsCursor != config_.showsCursor) previous_.reset();
      outputsStale_ = true;
    }
    if (c.displayID) {
      displayID_ = *c.displayID;
      resetPicture();
      halfRate_.filterUpdated(tick);
    }
    answer(std::move(c.applied), std::nullopt);
  }
}

void FrameProducer::resetPicture() {
  previous_.reset();
  lookedAtGeneration_ = 0;
  pendingDamage_.clear();
  clientDirty_.clear();
  composite_.reset();
  scaled_.reset();
  outputs_.reset();
  outputsStale_ = true;
}

void FrameProducer::refresh(uint64_t tick) {
  applyChanges(tick);
  counters_->refreshes.fetch_add(1, std::memory_order_relaxed);
  if (!desk::capturePermitted()) return fail(kErrUserDeclined, kTextNotPermitted);
  if (!desk::isOnline(displayID_)) return fail(kErrNoDisplay, kTextDisplayRemoved);
  if (stopWithError_.due(streamID_, tick, counters_->complete.load(std::memory_order_relaxed))) {
    knobs::consumeStopWithError();
    return fail(kErrSystemStoppedStream, kTextStoppedBySystem);
  }
  if (auto rate = knobs::peekRate()) {
    if (rate->stall) return;
    const uint64_t interval = ticksFromNs(1e9 / rate->fps - double(kIntervalToleranceNs));
    if (lastSampleTick_ != 0 && tick - lastSampleTick_ < interval) return;
  }
  // Lag moves the display time back, so arrival minus display time grows by it.
  const double lagMs = knobs::peekLagMs();
  uint64_t displayTime = tick;
  if (lagMs > 0) displayTime = tick - std::min(tick, ticksFromNs(lagMs * 1e6));
  if (lagMs < 0) displayTime = tick + ticksFromNs(-lagMs * 1e6);
  halfRate_.refresh(tick, desk::displayGeneration());

  if (script_) return deliverScripted(tick, displayTime);
  if (desk::isAsleep(displayID_)) return deliverStatus(FrameStatus::blank, tick, displayTime);
  // Nothing anywhere on the desktop changed since the last look and no damage
  // waits: an idle frame, without taking the desktop's lock for a scene.
  const uint64_t generation = desk::desktopGeneration();
  if (previous_ && !outputsStale_ && pendingDamage_.empty() && generation == lookedAtGeneration_)
    return deliverStatus(FrameStatus::idle, tick, displayTime);
  lookedAtGeneration_ = generation;
  auto lease = desk::leaseScene(displayID_);
  if (!lease) return deliverStatus(FrameStatus::blank, tick, displayTime);
  composeFrame(tick, displayTime, std::move(*lease));
}

bool FrameProducer::prepare(const desk::SceneInfo& info) {
  const int32_t w = int32_t(info.mode.pixelWidth), h = int32_t(info.mode.pixelHeight);
  scale_ = info.scale;
  if (!composite_ || composite_->width() != size_t(w) || composite_->height() != size_t(h)) {
    auto made = media::PixelBuffer::create(media::kPixelFormatBGRA, size_t(w), size_t(h));
    if (!made) return false;
    composite_ = made.buffer;
    previous_.reset();
    outputsStale_ = true;
  }
  if (outputsStale_) {
    OutputGeometry g = OutputGeometry::make(w, h, int32_t(config_.width), int32_t(config_.height),
                                            config_.scalesToFit);
    const size_t depth = size_t(config_.queueDepth);
    const bool sizeKept = g == geometry_ && outputs_ &&
                          outputs_->matches(config_.pixelFormat, g.outW, g.outH, depth);
    if (!sizeKept) {
      geometry_ = g;
      scaled_.reset();
      if (!g.identity()) {
        auto made = media::PixelBuffer::create(media::kPixelFormatBGRA, size_t(g.outW), size_t(g.outH));
        if (!made) return false;
        scaled_ = made.buffer;
      }
      outputs_ = std::make_unique<OutputBuffers>(config_.pixelFormat, g.outW, g.outH, depth);
      if (!outputs_->valid()) return false;
      // Everything is new: the whole picture is damage, and the client gets it whole.
      previous_.reset();
      clientDirty_.clear();
    }
    outputsStale_ = false;
  }
  return true;
}

void FrameProducer::composeFrame(uint64_t tick, uint64_t displayTime, desk::SceneLease lease) {
  const uint64_t workStart = clock::monotonicNs();
  const desk::SceneInfo& info = lease.info();
  if (!prepare(info)) return fail(kErrInternal, "the capture buffers could not be made");
  const int32_t w = int32_t(info.mode.pixelWidth), h = int32_t(info.mode.pixelHeight);
  if (previous_) {
    pendingDamage_.add(desk::damageBetween(*previous_, info, config_.showsCursor));
  } else {
    pendingDamage_.clear();
    pendingDamage_.add(RectPx{0, 0, w, h});
  }
  previous_ = info;

  if (pendingDamage_.empty() || firstFrameNone_) return deliverStatus(FrameStatus::idle, tick, displayTime);
  const uint64_t interval = minimumIntervalTicks(config_);
  const uint64_t tolerance = clock::nsToTicks(kIntervalToleranceNs);
  if (interval > tolerance && lastCompleteTick_ != 0 && tick - lastCompleteTick_ < interval - tolerance) {
    counters_->heldBack.fetch_add(1, std::memory_order_relaxed);
    return deliverStatus(FrameStatus::idle, tick, displayTime);
  }
  if (halfRate_.holdsBack(tick)) return deliverStatus(FrameStatus::idle, tick, displayTime);
  // Every buffer held: nothing to paint into. The damage waits for the next refresh.
  if (outputs_->inUse() >= size_t(config_.queueDepth)) {
    counters_->droppedNoBuffer.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  desk::PixelTarget target{composite_->baseAddress(), composite_->bytesPerRow(), uint32_t(w), uint32_t(h)};
  desk::compose(lease, target, pendingDamage_.rects(), config_.showsCursor);
  {
    // The windows' buffers are free for their drawing processes again.
    desk::SceneLease released = std::move(lease);
  }
  Region outDamage;
  for (const RectPx& r : pendingDamage_.rects()) outDamage.add(geometry_.toOutput(r));
  pendingDamage_.clear();
  if (scaled_) {
    for (const RectPx& r : outDamage.rects())
      scaleInto(geometry_, composite_->baseAddress(), composite_->bytesPerRow(), scaled_->baseAddress(),
                scaled_->bytesPerRow(), r);
  }
  outputs_->damage(outDamage.rects());
  clientDirty_.add(outDamage);

  media::PixelBufferRef image = outputs_->acquire(scaled_ ? *scaled_ : *composite_);
  if (!image) {
    counters_->droppedNoBuffer.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto sample = makeSample(image, displayTime, true);
  if (!sample) return;
  counters_->noteWork(uint32_t(std::min<uint64_t>((clock::monotonicNs() - workStart) / 1000, UINT32_MAX)));
  Dict& info0 = (*sample->sampleAttachments(true))[0];
  info0[std::string(kFrameStatus)] = Value(int64_t(FrameStatus::complete));
  info0[std::string(kFrameDisplayTime)] = Value(displayTime);
  Array rects;
  for (const RectPx& r : clientDirty_.rects()) rects.push_back(rectValue(r));
  info0[std::string(kFrameDirtyRects)] = Value(std::move(rects));
  info0[std::string(kFrameContentRect)] = rectValue(geometry_.content);
  info0[std::string(kFrameScaleFactor)] = Value(scale_);
  info0[std::string(kFrameContentScale)] = Value(w > 0 ? double(geometry_.content.w) / w : 1.0);
  lastSampleTick_ = tick;
  if (sink_.deliver(run_, sample, OutputType::screen, config_.queueDepth)) {
    clientDirty_.clear();
    lastCompleteTick_ = tick;
    counters_->complete.fetch_add(1, std::memory_order_relaxed);
  } else {
    counters_->droppedQueueFull.fetch_add(1, std::memory_order_relaxed);
  }
}

media::SampleBufferRef FrameProducer::makeSample(media::PixelBufferRef image, uint64_t displayTime,
                                                 bool ptsValid) {
  media::SampleTiming timing;
  if (ptsValid)
    timing.pts = clock::TimeValue::make(int64_t(clock::ticksToNs(displayTime)), clock::kNanosecondTimescale);
  if (image) {
    auto made = media::SampleBuffer::createReadyWithImageBuffer(std::move(image), nullptr, timing);
    return made ? made.sample : nullptr;
  }
  auto sample = std::make_shared<media::SampleBuffer>();
  sample->setTiming(timing);
  return sample;
}

void FrameProducer::deliverStatus(FrameStatus status, uint64_t tick, uint64_t displayTime) {
  auto sample = makeSample(nullptr, displayTime, true);
  Dict& info0 = (*sample->sampleAttachments(true))[0];
  info0[std::string(kFrameStatus)] = Value(int64_t(status));
  info0[std::string(kFrameDisplayTime)] = Value(displayTime);
  lastSampleTick_ = tick;
  if (!sink_.deliver(run_, sample, OutputType::screen, config_.queueDepth)) {
    counters_->droppedQueueFull.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto& counter = status == FrameStatus::blank ? counters_->blank : counters_->idle;
  counter.fetch_add(1, std::memory_order_relaxed);
}

void FrameProducer::deliverScripted(uint64_t tick, uint64_t displayTime) {
  if (scriptIndex_ >= script_->samples.size()) {
    if (!script_->loop || script_->samples.empty()) return;
    scriptIndex_ = 0;
  }
  const ScriptedSample& s = script_->samples[scriptIndex_++];
  using Image = ScriptedSample::Image;
  media::PixelBufferRef image;
  const size_t w = size_t(config_.width), h = size_t(config_.height);
  const media::FourCC wrongFormat =
      config_.pixelFormat == media::kPixelFormatBGRA ? media::kPixelFormat420v : media::kPixelFormatBGRA;
  switch (s.image) {
    case Image::none:
      break;
    case Image::fill:
      image = filledPicture(config_.pixelFormat, w, h, s.color);
      break;
    case Image::wrongSize:
      image = filledPicture(config_.pixelFormat, std::max<size_t>(w / 2, 1), std::max<size_t>(h / 2, 1), s.color);
      break;
    case Image::wrongFormat:
      image = filledPicture(wrongFormat, w, h, s.color);
      break;
    case Image::desktop: {
      auto lease = desk::leaseScene(displayID_);
      if (lease && prepare(lease->info())) {
        const auto& info = lease->info();
        desk::PixelTarget target{composite_->baseAddress(), composite_->bytesPerRow(),
                                 info.mode.pixelWidth, info.mode.pixelHeight};
        desk::compose(*lease, target, {}, config_.showsCursor);
        if (scaled_)
          scaleInto(geometry_, composite_->baseAddress(), composite_->bytesPerRow(), scaled_->baseAddress(),
                    scaled_->bytesPerRow(), {0, 0, geometry_.outW, geometry_.outH});
        outputs_->damage(std::vector<RectPx>{{0, 0, geometry_.outW, geometry_.outH}});
        image = outputs_->acquire(scaled_ ? *scaled_ : *composite_);
      }
      break;
    }
  }
  auto sample = makeSample(image, displayTime, s.ptsValid);
  if (!sample) return;
  using A = ScriptedSample::Attachments;
  if (s.attachments != A::absent) {
    auto* list = sample->sampleAttachments(true);
    if (s.attachments == A::empty) {
      list->clear();
    } else if (s.attachments == A::dict) {
      Dict& info0 = (*list)[0];
      if (s.status) info0[std::string(kFrameStatus)] = *s.status;
      switch (s.displayTime) {
        case ScriptedSample::DisplayTime::valid:
          info0[std::string(kFrameDisplayTime)] = Value(displayTime);
          break;
        case ScriptedSample::DisplayTime::string:
          info0[std::string(kFrameDisplayTime)] = Value(std::to_string(displayTime));
          break;
        case ScriptedSample::DisplayTime::absent:
          break;
      }
      using R = ScriptedSample::Rects;
      switch (s.rects) {
        case R::list:
          info0[std::string(kFrameDirtyRects)] = Value(Array(s.rectList));
          break;
        case R::malformed:
          info0[std::string(kFrameDirtyRects)] =
              Value(Array{Value("not a rect"), Value(Dict{{"X", Value(1)}}), Value(7)});
          break;
        case R::notArray:
          info0[std::string(kFrameDirtyRects)] = Value("not an array");
          break;
        case R::wholeFrame:
          if (image)
            info0[std::string(kFrameDirtyRects)] =
                Value(Array{rectValue({0, 0, int32_t(image->width()), int32_t(image->height())})});
          break;
        case R::absent:
          break;
      }
      if (image) {
        info0[std::string(kFrameContentRect)] =
            rectValue({0, 0, int32_t(image->width()), int32_t(image->height())});
        info0[std::string(kFrameScaleFactor)] = Value(scale_);
        info0[std::string(kFrameContentScale)] = Value(1.0);
      }
    }
  }
  lastSampleTick_ = tick;
  if (sink_.deliver(run_, sample, s.output, config_.queueDepth)) {
    counters_->scripted.fetch_add(1, std::memory_order_relaxed);
  } else {
    counters_->droppedQueueFull.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace plat::cap
