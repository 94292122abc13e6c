/*
 * Records deliveries under one mutex and wakes waiters after each. The total in count_ keeps
 * growing while history_ is trimmed, so the two agree only up to kHistory deliveries.
 */
#include "platform/camhost/client_sink.h"

#include "platform/clock/clock.h"

namespace plat::camhost {

void ClientSink::deliver(const media::SampleBufferRef& sample, uint32_t discontinuity,
                         uint64_t hostTimeNs) {
  // A null sample, or one without a picture, is still counted and recorded; the fields it cannot
  // fill keep their defaults.
  ReceivedFrame frame;
  if (sample) {
    if (const auto& image = sample->imageBuffer()) {
      frame.pixelFormat = image->pixelFormat();
      frame.width = image->width();
      frame.height = image->height();
      // Only an address for comparison; the record does not keep the buffer alive.
      frame.bufferID = image.get();
    }
    frame.pts = sample->presentationTime();
    frame.duration = sample->duration();
  }
  frame.hostTimeNs = hostTimeNs;
  frame.discontinuity = discontinuity;
  frame.receivedNs = clock::ticksToNs(clock::now());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frame.index = count_++;
    lastSample_ = sample;
    history_.push_back(frame);
    // With kHistory at 4096, delivery 4097 drops the record with index 0.
    if (history_.size() > kHistory) history_.pop_front();
  }
  changed_.notify_all();
}

uint64_t ClientSink::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

std::optional<ReceivedFrame> ClientSink::last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (history_.empty()) return std::nullopt;
  return history_.back();
}

media::SampleBufferRef ClientSink::lastSample() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastSample_;
}

std::vector<ReceivedFrame> ClientSink::history() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {history_.begin(), history_.end()};
}

uint64_t ClientSink::countBetween(uint64_t fromNs, uint64_t toNs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t n = 0;
  for (const auto& f : history_) {
    // Half-open, so adjacent windows never count a frame twice. Deliveries already trimmed from
    // the history are not counted.
    if (f.receivedNs >= fromNs && f.receivedNs < toNs) ++n;
  }
  return n;
}

bool ClientSink::waitFor(uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked before sleeping, so deliveries that came earlier count too.
  return changed_.wait_for(lock, timeout, [&] { return count_ >= n; });
}

}  // namespace plat::camhost
