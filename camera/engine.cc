/*
 * Feeds output_ with video samples while streaming, from a recent live picture or, failing that,
 * the card. The setters, start() and stop() post blocks to q_, and the two getters run there
 * synchronously, so format, clients and counters are shared without a lock. A timer on the same
 * queue drives tick(), which picks the picture and hands it to send(). scaled() fits a picture to
 * the selected format, with buffers from a pool that is rebuilt when the size changes.
 */
#include "camera/engine.h"

#include <chrono>

#include "camera/card.h"
#include "camera/locked_pixels.h"
#include "camera/log.h"
#include "platform/clock/clock.h"
#include "platform/media/format_description.h"

namespace pelio::camera {

using plat::media::PixelBuffer;
using plat::media::PixelBufferRef;

namespace {

// The timebase gives nanoseconds per tick as numer/denom, so the inverse times a million is ticks
// per millisecond: 125/3 gives 24000.
double ticksPerMs() {
  plat::clock::Timebase tb = plat::clock::timebase();
  return static_cast<double>(tb.denom) / static_cast<double>(tb.numer) * 1'000'000.0;
}

}  // namespace

Engine::Engine(Key)
    : log_(makeLog("engine")), q_(kQueueLabel), ticks_(ticksPerMs()), replies_(kRepliesLabel) {}

std::shared_ptr<Engine> Engine::create(uint16_t port) {
  auto engine = std::make_shared<Engine>(Key());
  // weak_from_this() is empty until make_shared has returned, so host-side work that needs a weak
  // pointer cannot start in the constructor.
  engine->startHostSide(port);
  return engine;
}

Engine::~Engine() {
  // The feed first: its thread must not call back into a half-destroyed
  // engine (its callbacks hold the engine weakly, so they already do nothing).
  feed_.reset();
  timer_.cancel();
}

void Engine::setOutput(Output output) {
  std::weak_ptr<Engine> weak = weak_from_this();
  q_.async([weak, output = std::move(output)]() mutable {
    if (auto self = weak.lock()) self->output_ = std::move(output);
  });
}

void Engine::setDecodeObserver(DecodeObserver observer) {
  std::weak_ptr<Engine> weak = weak_from_this();
  q_.async([weak, observer = std::move(observer)]() mutable {
    if (auto self = weak.lock()) self->observer_ = std::move(observer);
  });
}

void Engine::start() {
  std::weak_ptr<Engine> weak = weak_from_this();
  q_.async([weak] {
    auto self = weak.lock();
    if (!self || self->streaming_) return;
    self->streaming_ = true;
    const Format& f = formats[static_cast<size_t>(self->formatIndex_)];
    self->log_.info("stream started: %ldx%ld", static_cast<long>(f.width),
                    static_cast<long>(f.height));
    // The timer belongs to the engine, so a strong pointer in its handler would form a cycle and
    // keep the engine alive. The zero delay makes the first tick due at once.
    self->timer_ = plat::rt::TimerSource(
        self->q_, std::chrono::nanoseconds(0), std::chrono::nanoseconds(kTickNs),
        std::chrono::nanoseconds(kTickLeewayNs), [weak] {
          if (auto engine = weak.lock()) engine->tick();
        });
    self->timer_.resume();
    self->sendState();
  });
}

void Engine::stop() {
  std::weak_ptr<Engine> weak = weak_from_this();
  q_.async([weak] {
    auto self = weak.lock();
    if (!self || !self->streaming_) return;
    self->streaming_ = false;
    self->timer_.cancel();
    self->timer_ = plat::rt::TimerSource();
    self->log_.info("stream stopped (live %ld, card %ld)", static_cast<long>(self->sentLive_),
                    static_cast<long>(self->sentCard_));
    self->sendState();
  });
}

void Engine::setFormat(int64_t index) {
  std::weak_ptr<Engine> weak = weak_from_this();
  q_.async([weak, index] {
    auto self = weak.lock();
    if (!self) return;
    // The current index also returns here, so choosing the same format again keeps the cached
    // pictures.
    if (index < 0 || index >= static_cast<int64_t>(formats.size()) || index == self->formatIndex_) {
      return;
    }
    self->formatIndex_ = index;
    // Drops the pictures that belong to the old size; with live_ empty, tick() falls back to the
    // card until a new picture arrives.
    self->live_.reset();
    self->card_.reset();
    const Format& f = formats[static_cast<size_t>(index)];
    self->log_.info("format %ldx%ld", static_cast<long>(f.width), static_cast<long>(f.height));
    self->sendState();
  });
}

void Engine::clientsChanged(std::vector<Client> clients) {
  std::weak_ptr<Engine> weak = weak_from_this();
  q_.async([weak, clients = std::move(clients)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    self->clients_ = std::move(clients);
    std::string apps;
    for (const Client& c : self->clients_) {
      if (!apps.empty()) apps += ", ";
      apps += c.app;
    }
    self->log_.info("streaming clients: %s", apps.c_str());
    self->sendState();
  });
}

int64_t Engine::currentFormat() {
  int64_t index = 0;
  q_.sync([&] { index = formatIndex_; });
  return index;
}

plat::Dict Engine::statistics() {
  plat::Dict stats;
  q_.sync([&] { stats = statsDict(); });
  return stats;
}

double Engine::ageMs(uint64_t since, uint64_t now) const {
  // The ticks are unsigned, so a `since` later than `now` would wrap to a huge age; it counts as
  // zero instead.
  if (now <= since) return 0;
  return static_cast<double>(now - since) / ticks_;
}

bool Engine::hasYoungLive(uint64_t now) const {
  return live_ && ageMs(liveAt_, now) < kLiveMs;
}

void Engine::tick() {
  uint64_t now = plat::clock::now();
  if (hasYoungLive(now)) {
    // send() clears pending_, so a picture goes out once and is then repeated only after kResendMs
    // without a sample. The card below goes out on each tick.
    if (pending_ || ageMs(lastSentAt_, now) >= kResendMs) send(live_, true);
    return;
  }
  if (PixelBufferRef card = cardBuffer()) send(card, false);
}

PixelBufferRef Engine::scaled(PixelBuffer& picture) {
  const Format& f = formats[static_cast<size_t>(formatIndex_)];
  std::pair<int, int> size{f.width, f.height};
  // If creation fails, poolSize_ keeps its old value, so the next call tries again.
  if (!pool_ || poolSize_ != size) {
    plat::Dict attributes;
    attributes["IOSurfaceProperties"] = plat::Value(plat::Dict{});
    auto made = plat::media::PixelBufferPool::create(plat::media::kPixelFormat420v,
                                                     static_cast<size_t>(f.width),
                                                     static_cast<size_t>(f.height),
                                                     kPoolMinimum, attributes);
    if (!made) return nullptr;
    pool_ = std::move(made.pool);
    poolSize_ = size;
  }
  if (!transfer_) {
    transfer_ = plat::media::PixelTransfer::create();
    if (!transfer_) return nullptr;
    transfer_->setLetterbox();
  }
  auto buffer = pool_->createBuffer(kPoolThreshold);
  if (!buffer) {
    ++dropped_;
    return nullptr;
  }
  plat::Status status;
  {
    LockedPixels source(picture, plat::media::kLockReadOnly);
    LockedPixels target(*buffer.buffer, plat::media::kLockReadWrite);
    status = transfer_->transfer(picture, *buffer.buffer);
  }
  if (status != plat::kStatusOK) {
    lastError_ = "pixel transfer " + std::to_string(status);
    ++decodeErrors_;
    return nullptr;
  }
  buffer.buffer->setBT709Attachments();
  return buffer.buffer;
}

void Engine::send(const PixelBufferRef& buffer, bool live) {
  // Each early return leaves pending_ and lastSentAt_ alone, so the next tick can try again, and
  // the counters cover only samples that were handed over.
  if (!output_) return;
  auto format = plat::media::FormatDescription::forImageBuffer(*buffer);
  if (!format) return;
  plat::clock::TimeValue t = plat::clock::hostTime();
  plat::media::SampleTiming timing{plat::clock::TimeValue::make(1, fps), t,
                                   plat::clock::kInvalidTime};
  auto sample = plat::media::SampleBuffer::createReadyWithImageBuffer(buffer, format.format, timing);
  if (!sample) return;
  // The host time goes along in nanoseconds: 2.5 s becomes 2500000000.
  output_(sample.sample, static_cast<uint64_t>(t.seconds() * 1'000'000'000.0));
  lastSentAt_ = plat::clock::now();
  pending_ = false;
  if (live) {
    ++sentLive_;
  } else {
    ++sentCard_;
  }
}

PixelBufferRef Engine::cardBuffer() {
  const Format& f = formats[static_cast<size_t>(formatIndex_)];
  std::string key = std::to_string(f.width) + "x" + std::to_string(f.height);
  // A failed scaled() leaves card_ null beside a matching key, so both are tested and the card is
  // rendered again.
  if (card_ && cardKey_ == key) return card_;
  PixelBufferRef rendered = Card::render(static_cast<size_t>(f.width), static_cast<size_t>(f.height));
  if (!rendered) return nullptr;
  // render() already gives the right size, but in BGRA; scaled() is used here to turn it into the
  // pool's 420v.
  card_ = scaled(*rendered);
  cardKey_ = key;
  return card_;
}

}  // namespace pelio::camera
