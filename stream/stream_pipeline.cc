// Construction, settings, the bounded capture start, the stop procedure,
// the stop error, the first-frame reset, the configuration description, the
// statistics and the phase message.

#include "stream/stream_pipeline.h"

#include <cassert>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <utility>

#include "agent/bounded_queue.h"
#include "agent/log.h"
#include "agent/number_text.h"
#include "agent/time_base.h"
#include "platform/capture/shareable_content.h"
#include "platform/runtime/global_queue.h"
#include "platform/runtime/promise.h"
#include "platform/runtime/task.h"
#include "stream/capture_start_failure.h"
#include "stream/le.h"
#include "stream/link_msg.h"

namespace pelio {

namespace {

int64_t stripeHeightOf(const StripeEncoders& enc) {
  int64_t sum = 0;
  for (const auto& s : enc.stripes()) sum += s.h;
  return sum;
}

// The shareable content, or the framework's error thrown on. The answer
// comes on a framework thread; while it is outstanding the attempt is looked
// at every 50 ms, so an abandoned start does not keep a task waiting for a
// fetch that hangs.
plat::cap::ShareableContent fetchContent(const CaptureStartAttempt& attempt) {
  using Answer = std::pair<std::optional<plat::cap::ShareableContent>, std::optional<plat::Error>>;
  plat::rt::Promise<Answer> answer;
  plat::cap::shareableContent(false, true, [answer](std::optional<plat::cap::ShareableContent> content,
                                                    std::optional<plat::Error> error) {
    answer.fulfill(Answer{std::move(content), std::move(error)});
  });
  for (;;) {
    if (auto got = answer.wait(0.05)) {
      if (got->second) throw PlatformFailure(*got->second);
      if (!got->first) throw PlatformFailure(plat::Error{"PelioStream", -1, "no shareable content"});
      return std::move(*got->first);
    }
    if (attempt.isAbandoned()) throw CaptureStartFailure(std::string(kAttemptAbandoned));
  }
}

}  // namespace

std::string stripeMbpsText(const plat::Dict& bitrateJSON) {
  auto it = bitrateJSON.find("stripeMbps");
  if (it == bitrateJSON.end() || !it->second.isArray()) return "?";
  std::string text = "[";
  bool first = true;
  for (const auto& v : *it->second.asArray()) {
    if (!first) text += ", ";
    first = false;
    text += v.asNumber() ? numberText(*v.asNumber()) : v.description();
  }
  return text + "]";
}

// ---- Construction ----

std::shared_ptr<StreamPipeline> StreamPipeline::create(std::shared_ptr<StripeEncoders> enc,
                                                       std::shared_ptr<StreamLink> link, int64_t width,
                                                       double scale, const void* shm, int64_t cap) {
  auto p = std::make_shared<StreamPipeline>(Key{}, std::move(enc), std::move(link), width, scale, shm, cap);
  p->installHeartbeat();
  p->installRequests();
  return p;
}

StreamPipeline::StreamPipeline(Key, std::shared_ptr<StripeEncoders> enc, std::shared_ptr<StreamLink> link,
                               int64_t width, double scale, const void* shm, int64_t cap)
    : enc_(std::move(enc)),
      link_(std::move(link)),
      streamLog_(std::make_unique<StreamLog>(cap, static_cast<int64_t>(enc_->stripes().size()))),
      width_(width),
      scale_(scale),
      shm_(shm),
      stripeHeight_(stripeHeightOf(*enc_)),
      q_("stream.frames", plat::rt::Qos::userInteractive),
      liveness_(std::make_shared<SessionProgress>()),
      seq_(enc_->stripes().size(), 0),
      balance_(enc_->stripes()),
      moved_(enc_->stripes().size(), false),
      burstBytes_(enc_->stripes().size(), 0) {}

StreamPipeline::~StreamPipeline() { heartbeat_.cancel(); }

void StreamPipeline::installHeartbeat() {
  std::weak_ptr<StreamPipeline> weak = weak_from_this();
  // No leeway: the liveness mark must stay fresh while the screen is idle.
  heartbeat_ = plat::rt::TimerSource(q_, plat::rt::TimerSource::Clock::now(), std::chrono::seconds(1),
                                     std::chrono::nanoseconds(0), [weak] {
                                       auto self = weak.lock();
                                       if (!self || self->stopping()) return;
                                       self->liveness_->mark();
                                     });
  heartbeat_.resume();
}

void StreamPipeline::installRequests() {
  std::weak_ptr<StreamPipeline> weak = weak_from_this();
  const plat::rt::Queue q = q_;
  // Each callback runs on the link's reader thread under its controls lock:
  // it only hands the request over to q.
  StreamLink::Requests r;
  r.onStill = [weak, q](uint8_t type, uint32_t revision, bool ok) {
    q.async([weak, type, revision, ok] {
      if (auto self = weak.lock()) self->stillRequest(type, revision, ok);
    });
  };
  r.onAck = [weak, q](int64_t stripe, int64_t token) {
    q.async([weak, stripe, token] {
      auto self = weak.lock();
      if (!self || self->stopping()) return;
      self->enc_->ack(stripe, token);
      self->link_->progress().mark();
    });
  };
  r.onRefresh = [weak, q](int64_t stripe) {
    q.async([weak, stripe] {
      auto self = weak.lock();
      if (!self || self->stopping()) return;
      self->enc_->requestRefresh(stripe);
      self->scheduleRepeat();
      self->link_->progress().mark();
    });
  };
  r.onKey = [weak, q](int64_t stripe) {
    q.async([weak, stripe] {
      auto self = weak.lock();
      if (!self || self->stopping()) return;
      self->enc_->requestKey(stripe);
      self->scheduleRepeat();
      self->link_->progress().mark();
    });
  };
  r.onBitrate = [weak, q](double bitsPerSecond) {
    // NaN fails both comparisons.
    if (!(bitsPerSecond >= 1'000'000.0 && bitsPerSecond <= 1'000'000'000.0)) return;
    auto self = weak.lock();
    if (!self) return;
    q.async([self, bitsPerSecond] { self->onBitrateOnQ(bitsPerSecond); });
  };
  link_->installRequests(std::move(r));
}

void StreamPipeline::onBitrateOnQ(double bitsPerSecond) {
  assertOnQ();
  if (stopping()) return;
  enc_->setBitrate(bitsPerSecond, std::nullopt);
  link_->progress().mark();
  char mbps[64];
  std::snprintf(mbps, sizeof mbps, "%.1f", bitsPerSecond / 1'000'000.0);
  log("stream: bitrate " + std::string(mbps) + " Mbit/s from the host, stripes " +
      stripeMbpsText(enc_->bitrateJSON()) + " Mbit/s");
}

void StreamPipeline::assertOnQ() const { assert(q_.isCurrent()); }

// ---- Settings ----

void StreamPipeline::setStillSlot(std::shared_ptr<StillSlot> slot) {
  std::lock_guard g(settingsLock_);
  stillSlot_ = std::move(slot);
}
void StreamPipeline::setStillRevision(uint32_t revision) { stillRevision_.store(revision, std::memory_order_relaxed); }
void StreamPipeline::setChroma444(bool on) { chroma444_.store(on, std::memory_order_relaxed); }
void StreamPipeline::setSharpen(std::optional<SharpenPlan> plan) {
  std::lock_guard g(settingsLock_);
  sharpen_ = plan;
}
void StreamPipeline::setSharpenDelayMs(double ms) { sharpenDelayMs_.store(ms, std::memory_order_relaxed); }
void StreamPipeline::setSplitByContent(bool on) { splitByContent_.store(on, std::memory_order_relaxed); }
void StreamPipeline::setReadCode(bool on) { readCode_.store(on, std::memory_order_relaxed); }
void StreamPipeline::setGuardEnabled(bool on) { guardEnabled_.store(on, std::memory_order_relaxed); }
void StreamPipeline::setFrameIntervalS(double seconds) { frameIntervalS_.store(seconds, std::memory_order_relaxed); }
void StreamPipeline::setEncodeEnabled(bool on) { encodeEnabled_.store(on, std::memory_order_relaxed); }
void StreamPipeline::setGuardMakeBeforeBreak(bool on) { guardMakeBeforeBreak_.store(on, std::memory_order_relaxed); }
void StreamPipeline::configureHalfRate(const std::function<void(HalfRateGuard&)>& edit) {
  std::lock_guard g(guardLock_);
  edit(halfRate_);
}

std::shared_ptr<StillSlot> StreamPipeline::stillSlot() const {
  std::lock_guard g(settingsLock_);
  return stillSlot_;
}
std::optional<SharpenPlan> StreamPipeline::sharpen() const {
  std::lock_guard g(settingsLock_);
  return sharpen_;
}
std::optional<std::string> StreamPipeline::stopError() const {
  std::lock_guard g(stopErrorLock_);
  return stopError_;
}
std::map<int64_t, std::string> StreamPipeline::dirty() const {
  std::lock_guard g(dirtyLock_);
  return dirty_;
}
std::vector<plat::Dict> StreamPipeline::guardEvents() const {
  std::lock_guard g(guardLock_);
  return guardEvents_;
}
HalfRateGuard StreamPipeline::halfRate() const {
  std::lock_guard g(guardLock_);
  return halfRate_;
}
int64_t StreamPipeline::sentAUs() const {
  std::lock_guard g(statLock_);
  return sentAUs_;
}
int64_t StreamPipeline::emptyOutputs() const {
  std::lock_guard g(statLock_);
  return emptyOutputs_;
}

bool StreamPipeline::busy() const {
  assertOnQ();
  return busy_;
}
bool StreamPipeline::mailboxFull() const {
  assertOnQ();
  return mailbox_ != nullptr;
}
bool StreamPipeline::hasLast() const {
  assertOnQ();
  return last_ != nullptr;
}
bool StreamPipeline::stillArmed() const {
  assertOnQ();
  return stillArmed_;
}
std::optional<uint32_t> StreamPipeline::stillPending() const {
  assertOnQ();
  return stillPending_;
}
bool StreamPipeline::sharpOn() const {
  assertOnQ();
  return sharpOn_;
}
int64_t StreamPipeline::burstLeft() const {
  assertOnQ();
  return burstLeft_;
}
plat::media::PixelBufferRef StreamPipeline::lastPicture() const {
  assertOnQ();
  return last_ ? last_->pb : nullptr;
}
uint64_t StreamPipeline::activeStreamID() const {
  assertOnQ();
  return active_ ? active_->id() : 0;
}
uint64_t StreamPipeline::pendingStreamID() const {
  assertOnQ();
  return pending_ ? pending_->id() : 0;
}

// ---- Capture streams ----

plat::cap::SampleHandler StreamPipeline::sampleHandler() {
  std::weak_ptr<StreamPipeline> weak = weak_from_this();
  return [weak](uint64_t streamID, const plat::media::SampleBufferRef& sample, plat::cap::OutputType type) {
    if (auto self = weak.lock()) self->didOutputSampleBuffer(streamID, sample, type);
  };
}

std::weak_ptr<plat::cap::StreamDelegate> StreamPipeline::delegate() {
  std::shared_ptr<plat::cap::StreamDelegate> self = shared_from_this();
  return self;
}

StreamPipeline::StreamRef StreamPipeline::makeStream(const plat::cap::ContentFilter& filter,
                                                     const plat::cap::StreamConfiguration& config) {
  auto stream = std::make_shared<plat::cap::CaptureStream>(filter, config, delegate());
  if (auto error = stream->addOutput(plat::cap::OutputType::screen, sampleHandler(), q_))
    throw PlatformFailure(*error);
  return stream;
}

bool StreamPipeline::isCurrentStream(uint64_t streamID) const {
  return (active_ && active_->id() == streamID) || (pending_ && pending_->id() == streamID);
}

void StreamPipeline::stopStreamLater(StreamRef stream) {
  // Never on q: a stop may take its time, and q must keep taking frames.
  plat::rt::globalQueue(plat::rt::Qos::defaultQos).async([stream = std::move(stream)] {
    stream->stopCapture([](std::optional<plat::Error>) {});
  });
}

void StreamPipeline::setStopError(std::string text) {
  std::lock_guard g(stopErrorLock_);
  stopError_ = std::move(text);
}

// ---- Stop ----

bool StreamPipeline::stopProcedure() {
  assertOnQ();
  stopping_.store(true, std::memory_order_release);
  captureEpoch_.fetch_add(1, std::memory_order_relaxed);
  if (mailbox_) {
    mailbox_->pb->unlock(plat::media::kLockReadOnly);
    mailbox_.reset();
  }
  last_.reset();
  stillLatest_.reset();
  stillArmed_ = false;
  if (active_) stopStreamLater(std::move(active_));
  if (pending_) stopStreamLater(std::move(pending_));
  active_.reset();
  pending_.reset();
  return true;
}

bool StreamPipeline::abandonCapture() {
  assert(!q_.isCurrent());
  std::weak_ptr<StreamPipeline> weak = weak_from_this();
  auto done = boundedQueue<bool>(q_, [weak] {
    auto self = weak.lock();
    return self && self->stopProcedure();
  });
  return done.value_or(false);
}

void StreamPipeline::stop() { abandonCapture(); }

void StreamPipeline::didStopWithError(uint64_t streamID, const plat::Error& error) {
  std::weak_ptr<StreamPipeline> weak = weak_from_this();
  q_.async([weak, streamID, error] {
    auto self = weak.lock();
    if (!self || self->stopping() || !self->isCurrentStream(streamID)) return;
    const std::string text = error.description();
    self->setStopError(text);
    log(std::string(kStoppedWithError) + text);
  });
}

std::optional<std::string> StreamPipeline::takeStopError() {
  assert(!q_.isCurrent());
  std::weak_ptr<StreamPipeline> weak = weak_from_this();
  auto taken = boundedQueue<std::optional<std::string>>(q_, [weak]() -> std::optional<std::string> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    std::lock_guard g(self->stopErrorLock_);
    auto text = std::move(self->stopError_);
    self->stopError_.reset();
    return text;
  });
  return taken ? *taken : std::nullopt;
}

bool StreamPipeline::resetFirstFrameDelivery(std::function<void()> onFirstFrame) {
  assert(!q_.isCurrent());
  std::weak_ptr<StreamLink> weakLink = link_;
  auto generation = boundedQueue<int64_t>(link_->wq(), [weakLink, onFirstFrame]() -> int64_t {
    auto link = weakLink.lock();
    return link ? link->resetFirstFrameDelivery(onFirstFrame) : 0;
  });
  if (!generation) return false;
  std::weak_ptr<StreamPipeline> weak = weak_from_this();
  auto stored = boundedQueue<bool>(q_, [weak, g = *generation] {
    auto self = weak.lock();
    if (!self) return false;
    self->deliveryGeneration_.store(g, std::memory_order_relaxed);
    return true;
  });
  return stored.value_or(false);
}

// ---- Start ----

void StreamPipeline::start(uint32_t displayID, const CaptureOptions& opts, double timeout,
                           std::function<bool()> cancelled, std::function<void(const std::string&)> stage) {
  assert(!q_.isCurrent());
  if (!stage) stage = [](const std::string& text) { log(text); };
  if (!cancelled) cancelled = [] { return false; };
  auto attempt = std::make_shared<CaptureStartAttempt>();
  auto self = shared_from_this();
  const std::string id = std::to_string(displayID);

  if (!boundedQueue<bool>(q_, [self] { return self->stopProcedure(); }))
    throw CaptureStartFailure(std::string(kCaptureQueuesUnresponsive));
  completeLogged_.store(false, std::memory_order_relaxed);
  if (!resetFirstFrameDelivery([stage, id] { stage(std::string(kStageFirstFrame) + id); }))
    throw CaptureStartFailure(std::string(kCaptureQueuesUnresponsive));

  plat::rt::Task::detach([self, attempt, displayID, opts, stage] {
    self->startProcedure(attempt, displayID, opts, stage);
  });

  // A first frame sent before the framework's start completion counts: the
  // completion may come after the frames.
  auto ready = [this] {
    if (link_->firstFrameDelivered().isSet()) return true;
    return !encodeEnabled() && completeLogged_.load(std::memory_order_relaxed);
  };
  try {
    attempt->wait(timeout, cancelled, ready, "capture start", true);
  } catch (...) {
    attempt->abandon();
    boundedQueue<bool>(q_, [self] { return self->stopProcedure(); });
    throw;
  }
  stage(std::string(kStageReady) + id);
}

void StreamPipeline::startProcedure(const std::shared_ptr<CaptureStartAttempt>& attempt, uint32_t displayID,
                                    const CaptureOptions& opts,
                                    const std::function<void(const std::string&)>& stage) {
  const std::string id = std::to_string(displayID);
  try {
    std::optional<plat::cap::ShareableContent> content;
    for (int round = 0; round < 40; ++round) {
      attempt->whileLive([] {});
      content = fetchContent(*attempt);
      if (content->display(displayID)) break;
      sleepSeconds(0.05);
    }
    attempt->whileLive([] {});
    auto display = content ? content->display(displayID) : std::nullopt;
    if (!display) throw CaptureStartFailure("display " + id + " not in SCShareableContent");

    const plat::cap::StreamConfiguration config = opts.configuration();
    const plat::cap::ContentFilter filter(*display);
    StreamRef stream = makeStream(filter, config);

    // Under the attempt's lock: an abandoned attempt never installs its stream.
    attempt->whileLive([&] {
      {
        std::lock_guard g(configLock_);
        filter_ = filter;
        config_ = config;
      }
      q_.sync([&] {
        stopping_.store(false, std::memory_order_release);
        active_ = stream;
      });
    });
    stage(std::string(kStageRequested) + id);

    std::weak_ptr<StreamPipeline> weakSelf = weak_from_this();
    const uint64_t streamID = stream->id();
    auto finish = [attempt, stage, weakSelf, streamID](std::optional<plat::Error> error, const StreamRef& s) {
      std::weak_ptr<plat::cap::CaptureStream> weakStream = s;
      attempt->started(error, stage, [weakStream] {
        if (auto st = weakStream.lock()) st->stopCapture([](std::optional<plat::Error>) {});
      });
      if (error) {
        if (auto self = weakSelf.lock()) self->didStopWithError(streamID, *error);
      }
    };

    const auto fault = CaptureStartSettings::fault();
    if (fault == "never") {
      // Never asked to start: the wait runs into its time limit.
    } else if (fault == "late") {
      // The stream is held until then so the late completion can stop it.
      plat::rt::globalQueue(plat::rt::Qos::defaultQos)
          .asyncAfter(CaptureStartSettings::seconds() + 2.0,
                      [finish, stream] { finish(std::nullopt, stream); });
    } else {
      // Weak: a completion that never comes must not keep the stream alive.
      std::weak_ptr<plat::cap::CaptureStream> weakStream = stream;
      stream->startCapture([finish, weakStream](std::optional<plat::Error> error) {
        finish(std::move(error), weakStream.lock());
      });
    }
  } catch (...) {
    attempt->complete(std::current_exception());
  }
}

// ---- Description, statistics, phase ----

plat::Dict StreamPipeline::configJSON() const {
  std::lock_guard g(configLock_);
  if (!config_) return {};
  char format[16];
  std::snprintf(format, sizeof format, "%08" PRIx32, config_->pixelFormat);
  plat::Dict d;
  d["width"] = config_->width;
  d["height"] = config_->height;
  d["minimumFrameIntervalS"] = config_->minimumFrameInterval.seconds();
  d["queueDepth"] = config_->queueDepth;
  d["pixelFormat"] = std::string(format);
  d["showsCursor"] = config_->showsCursor;
  d["scalesToFit"] = config_->scalesToFit;
  d["colorSpaceName"] = config_->colorSpaceName;
  d["gen"] = gen();
  return d;
}

plat::Dict StreamPipeline::counters() const {
  plat::Dict d;
  d["superseded"] = superseded();
  d["repeats"] = repeats();
  d["unchangedSkipped"] = unchangedSkipped();
  d["submitErrors"] = submitErrors();
  d["codeReadFailures"] = readFailures();
  d["lockFailures"] = lockFailures();
  d["sentAUs"] = sentAUs();
  d["emptyOutputs"] = emptyOutputs();
  d["framesSubmitted"] = static_cast<int64_t>(nextIndex());
  d["callbacks"] = streamLog_->count();
  d["stillCopies"] = stillCopies();
  d["acksApplied"] = enc_->acksApplied();
  d["refreshRequests"] = enc_->refreshRequests();
  d["refreshesApplied"] = enc_->refreshesApplied();
  d["keyRequests"] = enc_->keyRequests();
  d["keysApplied"] = enc_->keysApplied();
  d["linkBytes"] = link_->bytesWritten();
  d["linkWriteErrors"] = link_->writeErrors();
  d["streamRestarts"] = gen();
  {
    std::lock_guard g(guardLock_);
    plat::Dict guard;
    guard["enabled"] = guardEnabled();
    guard["fires"] = halfRate_.fires;
    guard["backoffs"] = halfRate_.backoffs;
    guard["suppressed"] = halfRate_.suppressed;
    d["halfRateGuard"] = std::move(guard);
  }
  plat::Dict sharp;
  const auto plan = sharpen();
  const std::string text = plan ? plan->description() : std::string();
  sharp["plan"] = text.empty() ? std::string("off") : text;
  sharp["delayMs"] = sharpenDelayMs();
  sharp["budget"] = sharpenBudget();
  sharp["bursts"] = sharpenBursts();
  sharp["frames"] = sharpenFrames();
  sharp["bytes"] = sharpenBytes();
  sharp["burstsCut"] = burstsCut();
  sharp["skipped"] = sharpenSkipped();
  d["sharpen"] = std::move(sharp);
  d["bitrate"] = enc_->bitrateJSON();
  d["splitByContent"] = splitByContent();
  d["splits"] = splits();
  return d;
}

void StreamPipeline::sendPhase(uint8_t phase) {
  phase_.store(static_cast<int8_t>(phase), std::memory_order_relaxed);
  LE body;
  body.u8(phase);
  body.u64(hostNs(now()));
  link_->send(LinkMsg::phase, std::move(body.b));
}

}  // namespace pelio
