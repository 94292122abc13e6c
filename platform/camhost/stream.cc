/*
 * Keeps the list of streaming clients, hands samples to their sinks and tells observers when the
 * list changes. The shared pattern is to copy what is needed under mutex_, release it, and only
 * then call out, so sinks and handlers may call back into the stream. The sizes returned by adding
 * and removing let Client start and stop the source at the right moment.
 */
#include "platform/camhost/stream.h"

#include <algorithm>

#include "platform/camhost/client_sink.h"
#include "platform/core/knob.h"
#include "platform/runtime/serial_queue.h"

namespace plat::camhost {

// The Observation owns the link and the stream keeps only a weak reference, so dropping or
// invalidating the Observation ends the notifications without touching the stream.
struct Observation::Link {
  std::function<void()> handler;
};

Observation::~Observation() { invalidate(); }

void Observation::invalidate() { link_.reset(); }

Stream::Stream(std::string localizedName, Uuid streamID, StreamDirection direction,
               ClockType clock, StreamSource& source)
    : name_(std::move(localizedName)),
      id_(streamID),
      direction_(direction),
      clock_(clock),
      source_(source) {}

Stream::~Stream() = default;

void Stream::sendSampleBuffer(const media::SampleBufferRef& sample, uint32_t discontinuity,
                              uint64_t hostTimeNs) {
  std::vector<std::shared_ptr<ClientSink>> sinks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Member& m : members_) sinks.push_back(m.sink);
  }
  // A client removed after the copy can still receive this one sample; its sink is kept alive by
  // the copied pointer.
  for (const auto& sink : sinks) {
    if (sink) sink->deliver(sample, discontinuity, hostTimeNs);
  }
}

std::vector<ClientInfo> Stream::streamingClients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ClientInfo> out;
  for (const Member& m : members_) out.push_back(m.info);
  return out;
}

Observation Stream::observeStreamingClients(std::function<void()> handler) {
  Observation obs;
  obs.link_ = std::make_shared<Observation::Link>();
  // The handler is in place before the link is published to observers_, so a notification cannot
  // find it empty.
  obs.link_->handler = std::move(handler);
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.push_back(obs.link_);
  return obs;
}

size_t Stream::addStreamingClient(const ClientInfo& client, std::shared_ptr<ClientSink> sink) {
  size_t size;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    members_.push_back(Member{client, std::move(sink)});
    size = members_.size();
  }
  // Must follow the unlock: a handler that calls streamingClients() takes the same mutex. With
  // direct calls, the handlers finish before Client decides whether to start the stream.
  notifyObservers();
  return size;
}

size_t Stream::removeStreamingClient(uint64_t clientID) {
  size_t size;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown ID removes nothing, yet the observers are still notified and the current size is
    // returned.
    members_.erase(std::remove_if(members_.begin(), members_.end(),
                                  [&](const Member& m) { return m.info.clientID == clientID; }),
                   members_.end());
    size = members_.size();
  }
  notifyObservers();
  return size;
}

void Stream::notifyObservers() {
  std::vector<std::shared_ptr<Observation::Link>> live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Links of dropped observations are cleared out here, at the next change of the list.
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : observers_) {
      if (auto link = weak.lock()) live.push_back(std::move(link));
    }
  }
  auto where = knob::peek("cam.observerThread");
  if (where && *where == "other") {
    static const rt::SerialQueue* other = new rt::SerialQueue("camhost.observers");
    // The job captures the link by value, so the handler survives until it runs, even if its
    // Observation is dropped first.
    for (auto& link : live) other->async([link] { link->handler(); });
    return;
  }
  for (auto& link : live) link->handler();
}

}  // namespace plat::camhost
