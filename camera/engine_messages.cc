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
          self->q_.async([weak] {
            if (auto engine = weak.lock()) {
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
          self->q_.async([weak] {
            if (auto engine = weak.lock()) engine->dropLive();
          });
        }
      });
  feed_->start();
}

void Engine::dropLive() {
  live_.reset();
  decoder_.reset();
}

void Engine::sendHello() {
  if (!feed_) return;
  plat::Dict hello;
  hello["build"] = plat::Value(bundleVersion());
  hello["pid"] = plat::Value(static_cast<int64_t>(::getpid()));
  hello["proto"] = plat::Value(Wire::protoVersion);
  hello["role"] = plat::Value("extension");
  hello["uid"] = plat::Value(static_cast<int64_t>(::getuid()));
  feed_->send(Wire::json(Wire::hello, hello));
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
  feed_->send(Wire::json(Wire::state, state));
}

void Engine::message(uint8_t type, plat::Bytes body) {
  if (type == Wire::frame) {
    int n;
    {
      std::lock_guard<std::mutex> guard(queueLock_);
      n = ++queued_;
    }
    if (n >= kJpegWaitingLimit && !body.empty() && body[0] == Wire::codecMJPEG) {
      {
        std::lock_guard<std::mutex> guard(queueLock_);
        --queued_;
      }
      std::weak_ptr<Engine> weak = weak_from_this();
      q_.async([weak] {
        if (auto self = weak.lock()) ++self->dropped_;
      });
      return;
    }
  }
  std::weak_ptr<Engine> weak = weak_from_this();
  q_.async([weak, type, body = std::move(body)] {
    if (auto self = weak.lock()) self->handle(type, body);
  });
}

void Engine::handle(uint8_t type, const plat::Bytes& body) {
  switch (type) {
    case Wire::frame: handleFrame(body); return;
    case Wire::snapshotReq: answerSnapshot(); return;
    case Wire::statsReq:
      if (feed_) feed_->send(Wire::json(Wire::stats, statsDict()));
      return;
    case Wire::end: dropLive(); return;
    default: log_.error("unknown message type %hhu", type); return;
  }
}

void Engine::handleFrame(const plat::Bytes& body) {
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    --queued_;
  }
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
      if (feed_) feed_->send(Wire::json(Wire::keyframeReq, request));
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

void Engine::answerSnapshot() {
  PixelBufferRef picture = hasYoungLive(plat::clock::now()) ? live_ : cardBuffer();
  plat::Bytes body;
  if (picture) {
    plat::media::ImageRef image;
    {
      LockedPixels locked(*picture, plat::media::kLockReadOnly);
      image = plat::media::imageFromPixelBuffer(*picture);
    }
    // An encoding that fails answers with the empty body ("no picture could
    // be encoded"), never with a partial file.
    if (image) body = plat::media::jpegEncode(*image, kSnapshotQuality).value_or(plat::Bytes{});
  }
  if (feed_) feed_->send(Wire::message(Wire::snapshot, body));
}

plat::Dict Engine::statsDict() const {
  plat::Dict stats;
  stats["decodeErrors"] = plat::Value(decodeErrors_);
  stats["decoded"] = plat::Value(decoded_);
  stats["decoder"] = plat::Value(decoder_.lastPath());
  stats["dropped"] = plat::Value(dropped_);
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
