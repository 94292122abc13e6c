#pragma once

// What one client receives: every sample the stream hands it, recorded with
// its format, size, timing and host time. The last sample itself is kept (so
// tests can read its pixels); older ones only as records, so the sink never
// holds more than one of the extension's pool buffers.
//
// Threads: deliver() runs on the sender's thread; readers on any thread. All
// fields are guarded by the sink's mutex.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock/time_value.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/sample_buffer.h"

namespace plat::camhost {

struct ReceivedFrame {
  media::FourCC pixelFormat = 0;
  size_t width = 0, height = 0;
  clock::TimeValue pts;
  clock::TimeValue duration;
  uint64_t hostTimeNs = 0;     // as the extension sent it
  uint32_t discontinuity = 0;
  uint64_t receivedNs = 0;     // clock::hostTime() in ns at delivery
  const void* bufferID = nullptr;  // the picture's buffer identity
  uint64_t index = 0;          // 0-based delivery number
};

class ClientSink {
 public:
  static constexpr size_t kHistory = 4096;

  void deliver(const media::SampleBufferRef& sample, uint32_t discontinuity, uint64_t hostTimeNs);

  uint64_t count() const;
  // The last delivery and its sample; nullopt / nullptr before the first.
  std::optional<ReceivedFrame> last() const;
  media::SampleBufferRef lastSample() const;
  // The records of the latest deliveries (at most kHistory), oldest first.
  std::vector<ReceivedFrame> history() const;
  // Deliveries whose receivedNs lies in [fromNs, toNs).
  uint64_t countBetween(uint64_t fromNs, uint64_t toNs) const;

  // Waits until count() >= n; false after the timeout.
  bool waitFor(uint64_t n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  uint64_t count_ = 0;
  media::SampleBufferRef lastSample_;
  std::deque<ReceivedFrame> history_;
};

}  // namespace plat::camhost
