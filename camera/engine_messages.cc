// The engine's host side: the feed it makes, the hello and state messages,
// and its handling of what the host sends.

#include <unistd.h>

#include "camera/bundle_version.h"
#include "camera/engine.h"
#include "camera/locked_pixels.h"
#include "camera/log.h"
#include "platform/clock/clock.h"
#include "platform/media/image_from_pixel_buffer.h"
#include "platform/media/jpeg.h"

namespace pelio::camera {

using plat::media::PixelBufferRef;

void Engine::startHostSide(uint16_t port) {
  std::weak_ptr<Engine> weak = weak_from_this();
  feed_ = std::make_unique<Feed>(
      port,
      [weak] {
        if (auto self = weak.lock()) {
          // Read on the feed thread, so it names the connection just made.
          uint64_t generation = self->feed_->generation();
          self->post(Posted::other, [weak, generation] {
            if (auto engine = weak.lock()) {
              engine->generation_ = generation;
              engine->sendHello();
              engine->sendState();
            }
          });
        }
      },
      [weak](uint8_t type, plat::Bytes body) {
        if (auto self = weak.lock()) self->message(type, std::move(body));
      },
      [weak] {
        if (auto self = weak.lock()) {
          self->post(Posted::other, [weak] {
            if (auto engine = weak.lock()) {
              engine->generation_ = 0;
              engine->dropLive();
            }
          });
        }
      });
  feed_->start();
}

void Engine::dropLive() {
  live_.reset();
  decoder_.reset();
}

bool Engine::isCurrent(uint64_t generation) const {
  return generation != 0 && feed_ && feed_->generation() == generation;
}

int64_t Engine::arrivals() {
  std::lock_guard<std::mutex> guard(queueLock_);
  return arrivals_;
}

void Engine::sendHello() {
  if (!feed_) return;
  plat::Dict hello;
  hello["build"] = plat::Value(bundleVersion());
  hello["pid"] = plat::Value(static_cast<int64_t>(::getpid()));
  hello["proto"] = plat::Value(Wire::protoVersion);
  hello["role"] = plat::Value("extension");
  hello["uid"] = plat::Value(static_cast<int64_t>(::getuid()));
  feed_->sendOn(generation_, Wire::json(Wire::hello, hello));
}

void Engine::sendState() {
  if (!feed_) return;
  const Format& f = formats[static_cast<size_t>(formatIndex_)];
  plat::Array clients;
  for (const Client& c : clients_) {
    plat::Dict entry;
    entry["app"] = plat::Value(c.app);
    entry["pid"] = plat::Value(c.pid);
    clients.push_back(plat::Value(std::move(entry)));
  }
  plat::Dict state;
  state["clients"] = plat::Value(std::move(clients));
  state["formatIndex"] = plat::Value(formatIndex_);
  state["fps"] = plat::Value(fps);
  state["height"] = plat::Value(f.height);
  state["streaming"] = plat::Value(streaming_);
  state["width"] = plat::Value(f.width);
  // Before this connection's hello (generation_ still names the previous
  // one, or none) the feed drops it: the hello handler sends a fresh one.
  feed_->sendOn(generation_, Wire::json(Wire::state, state));
}

void Engine::post(Posted kind, std::function<void()> work) {
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    lastPosted_ = kind;
  }
  q_.async(std::move(work));
}

void Engine::message(uint8_t type, plat::Bytes body) {
  uint64_t generation = feed_ ? feed_->generation() : 0;
  std::weak_ptr<Engine> weak = weak_from_this();
  switch (type) {
    case Wire::frame: admitFrame(generation, std::move(body)); return;
    case Wire::snapshotReq: request(generation, Posted::snapshot); return;
    case Wire::statsReq: request(generation, Posted::stats); return;
    case Wire::end: {
      {
        // Ends in a row are one end.
        std::lock_guard<std::mutex> guard(queueLock_);
        if (lastPosted_ == Posted::end) return;
      }
      post(Posted::end, [weak, generation] {
        auto self = weak.lock();
        if (self && self->isCurrent(generation)) self->dropLive();
      });
      return;
    }
    default: {
      // Logged here: nothing on q_ is needed, so a flood of them queues nothing.
      std::string text = "unknown message type " + std::to_string(type);
      if (unknownType_.isNew(text)) log_.error("%s", text.c_str());
      return;
    }
  }
}

void Engine::admitFrame(uint64_t generation, plat::Bytes body) {
  const bool jpeg = !body.empty() && body[0] == Wire::codecMJPEG;
  const bool h264 = !body.empty() && body[0] == Wire::codecH264;
  const bool keyframe = body.size() > 1 && (body[1] & 1) != 0;
  bool drop = false;
  bool askForKeyframe = false;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    ++arrivals_;
    int n = ++queued_;
    if (jpeg) {
      drop = n >= kJpegWaitingLimit;
    } else if (h264 && dropUntilKeyframe_ && !keyframe) {
      drop = true;
    } else if (heldFrames_ + 1 > kWaitingFrames || heldBytes_ + body.size() > kWaitingBytes) {
      drop = true;
      // One request per run of drops; a keyframe that finds no room starts
      // a new run, so the host is asked again for one that fits.
      if (h264 && (!dropUntilKeyframe_ || keyframe)) askForKeyframe = true;
      if (h264) dropUntilKeyframe_ = true;
    } else {
      if (h264) dropUntilKeyframe_ = false;
      ++heldFrames_;
      heldBytes_ += body.size();
    }
    if (drop) {
      --queued_;
      ++droppedOnArrival_;
    }
  }
  if (askForKeyframe && feed_) {
    plat::Dict request;
    request["reason"] = plat::Value(kTooManyWaiting);
    feed_->sendOn(generation, Wire::json(Wire::keyframeReq, request));
  }
  if (drop) return;
  std::weak_ptr<Engine> weak = weak_from_this();
  post(Posted::frame, [weak, generation, jpeg, body = std::move(body)] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> guard(self->queueLock_);
      --self->queued_;
      if (!jpeg) {
        --self->heldFrames_;
        self->heldBytes_ -= body.size();
      }
    }
    // A frame of a connection that has ended would bring its picture back
    // after the disconnect.
    if (self->isCurrent(generation)) self->handleFrame(generation, body);
  });
}

void Engine::request(uint64_t generation, Posted kind) {
  std::shared_ptr<Batch> batch;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    std::shared_ptr<Batch>& open = kind == Posted::stats ? openStats_ : openSnapshot_;
    // A request right behind an unanswered one of its kind (nothing else
    // posted between) shares its answer; so does any request once too many
    // answers wait, which bounds the work a flood can queue.
    if (open && open->generation == generation &&
        (lastPosted_ == kind || openAnswers_ >= kWaitingAnswers)) {
      ++open->count;
      return;
    }
    batch = std::make_shared<Batch>();
    batch->generation = generation;
    open = batch;
    ++openAnswers_;
  }
  std::weak_ptr<Engine> weak = weak_from_this();
  post(kind, [weak, kind, batch] {
    auto self = weak.lock();
    if (!self) return;
    if (kind == Posted::stats) {
      self->answerStats(batch);
    } else {
      self->answerSnapshot(batch);
    }
  });
}

int64_t Engine::take(const std::shared_ptr<Batch>& batch) {
  std::lock_guard<std::mutex> guard(queueLock_);
  if (openStats_ == batch) openStats_.reset();
  if (openSnapshot_ == batch) openSnapshot_.reset();
  return batch->count;
}

void Engine::answered() {
  std::lock_guard<std::mutex> guard(queueLock_);
  --openAnswers_;
}

void Engine::handleFrame(uint64_t generation, const plat::Bytes& body) {
  ++received_;
  auto header = FrameHeader::parse(body);
  if (!header) {
    ++decodeErrors_;
    return;
  }
  uint64_t t0 = plat::clock::now();
  Decoded decoded =
      decoder_.decode(*header, std::span(body).subspan(Wire::frameHeader));
  if (!decoded) {
    ++decodeErrors_;
    std::string text = decoded.error ? decoded.error->text() : "no image";
    if (text != lastError_) {
      log_.error("frame %ld: %s", static_cast<long>(received_), text.c_str());
    }
    lastError_ = text;
    if (header->codec == Wire::codecH264 && !askedForKeyframe_) {
      askedForKeyframe_ = true;
      plat::Dict request;
      request["reason"] = plat::Value(text);
      if (feed_) feed_->sendOn(generation, Wire::json(Wire::keyframeReq, request));
    }
    return;
  }
  uint64_t t1 = plat::clock::now();
  lastDecodeMs_ = ageMs(t0, t1);
  ++decoded_;
  askedForKeyframe_ = false;
  PixelBufferRef picture = scaled(*decoded.picture);
  if (!picture) return;
  live_ = picture;
  uint64_t t2 = plat::clock::now();
  liveAt_ = t2;
  if (observer_) observer_({*header, lastDecodeMs_, ageMs(t1, t2), picture.get()});
  if (!streaming_) return;
  if (ageMs(lastSentAt_, t2) >= kImmediateGapMs) {
    send(live_, true);
  } else {
    pending_ = true;
  }
}

void Engine::answerSnapshot(const std::shared_ptr<Batch>& batch) {
  PixelBufferRef picture;
  if (isCurrent(batch->generation)) {
    picture = hasYoungLive(plat::clock::now()) ? live_ : cardBuffer();
  }
  std::weak_ptr<Engine> weak = weak_from_this();
  // The encoding takes milliseconds per picture: off q_, so the output keeps
  // its pace. The buffer is never written again once stored, so it is read
  // here while q_ goes on.
  replies_.async([weak, batch, picture] {
    auto self = weak.lock();
    if (!self) return;
    plat::Bytes body;
    if (picture && self->isCurrent(batch->generation)) {
      plat::media::ImageRef image;
      {
        LockedPixels locked(*picture, plat::media::kLockReadOnly);
        image = plat::media::imageFromPixelBuffer(*picture);
      }
      // An encoding that fails answers with the empty body ("no picture
      // could be encoded"), never with a partial file.
      if (image) body = plat::media::jpegEncode(*image, kSnapshotQuality).value_or(plat::Bytes{});
    }
    int64_t count = self->take(batch);
    plat::Bytes message = Wire::message(Wire::snapshot, body);
    for (int64_t i = 0; i < count && self->isCurrent(batch->generation); ++i) {
      self->feed_->sendOn(batch->generation, message);
    }
    self->answered();
  });
}

void Engine::answerStats(const std::shared_ptr<Batch>& batch) {
  if (!isCurrent(batch->generation)) {
    take(batch);
    answered();
    return;
  }
  plat::Bytes message = Wire::json(Wire::stats, statsDict());
  std::weak_ptr<Engine> weak = weak_from_this();
  // Taken on q_, right after the dictionary was built: a request that
  // arrives later gets a dictionary built after it.
  int64_t count = take(batch);
  replies_.async([weak, batch, count, message = std::move(message)] {
    auto self = weak.lock();
    if (!self) return;
    for (int64_t i = 0; i < count && self->isCurrent(batch->generation); ++i) {
      self->feed_->sendOn(batch->generation, message);
    }
    self->answered();
  });
}

plat::Dict Engine::statsDict() const {
  plat::Dict stats;
  stats["decodeErrors"] = plat::Value(decodeErrors_);
  stats["decoded"] = plat::Value(decoded_);
  stats["decoder"] = plat::Value(decoder_.lastPath());
  int64_t droppedOnArrival;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    droppedOnArrival = droppedOnArrival_;
  }
  stats["dropped"] = plat::Value(dropped_ + droppedOnArrival);
  stats["lastDecodeMs"] = plat::Value(lastDecodeMs_);
  stats["lastError"] = plat::Value(lastError_);
  stats["live"] = plat::Value(hasYoungLive(plat::clock::now()));
  stats["received"] = plat::Value(received_);
  stats["sentCard"] = plat::Value(sentCard_);
  stats["sentLive"] = plat::Value(sentLive_);
  stats["streaming"] = plat::Value(streaming_);
  return stats;
}

}  // namespace pelio::camera
