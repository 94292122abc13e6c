#pragma once

// Sends the sender the cursor's shape, for sessions whose capture does not
// draw it: polls the window server's cursor seed every 8 ms on the main
// thread and, each time it changes, renders the cursor at two pixels per
// point into a PNG and sends it with its hot spot as link message 5.
//
//   auto watch = CursorWatch::make(link);
//   plat::rt::mainQueue().sync([&] { watch->start(); });
//   ...
//   plat::rt::mainQueue().sync([&] { watch->stop(); });
//   result["cursorImagesSent"] = watch->sent();
//
// Threads: start, poll and stop on the main thread only; sent() from any
// thread. The timer holds the watch only weakly.

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/core/geometry.h"
#include "platform/core/value.h"
#include "platform/runtime/timer_source.h"
#include "stream/stream_link.h"

namespace pelio {

class CursorWatch : public std::enable_shared_from_this<CursorWatch> {
 public:
  static constexpr uint8_t msgType = 5;
  static constexpr double kPollSeconds = 0.008;
  static constexpr double kMaxSidePoints = 256;
  static constexpr size_t kMaxPngBytes = 59'999;

  static std::shared_ptr<CursorWatch> make(std::shared_ptr<StreamLink> link);
  CursorWatch(const CursorWatch&) = delete;
  CursorWatch& operator=(const CursorWatch&) = delete;

  // A timer on the main queue: a poll at once, then every 8 ms. Once per watch.
  void start();
  // One poll: renders and sends only when the seed changed.
  void poll();
  // Cancels the timer; no poll runs afterwards.
  void stop();

  // Images sent (a send on a dead link counts too).
  int64_t sent() const { return sent_.load(std::memory_order_acquire); }

 private:
  explicit CursorWatch(std::shared_ptr<StreamLink> link) : link_(std::move(link)) {}

  std::shared_ptr<StreamLink> link_;
  plat::rt::TimerSource timer_;  // main thread; empty until start()
  int32_t lastSeed_ = -1;                       // main thread
  std::atomic<int64_t> sent_{0};
};

// The 10-byte header of message 5: scale 2 (u16), then the hot spot in
// points × 2, rounded half away from zero (two i32), little-endian.
plat::Bytes cursorMessageHeader(plat::Point hotSpotPt);

}  // namespace pelio
