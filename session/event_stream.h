#pragma once

// The session's event stream: an unbounded first-in-first-out queue whose
// elements are a resize request body from the sender or a tick (no body).
// Producers (the link's reader and write queue, the ticker) never block; the
// one consumer, the steady loop, waits for the next element.
//
//   EventStream events;
//   events.put(body);            // resize request
//   events.put(std::nullopt);    // tick
//   events.finish();             // the link closed: no more elements
//   while (auto e = events.next()) { if (e->resize) ...; else ...; }
//
// Threads: put and finish from any thread, next from one consumer. finish is
// idempotent; elements put after it are dropped; next hands out every element
// queued before the finish, then nullopt.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/core/value.h"

namespace pelio {

struct SessionEvent {
  std::optional<plat::Bytes> resize;  // absent: a tick
};

class EventStream {
 public:
  void put(std::optional<plat::Bytes> resize) {
    {
      std::lock_guard g(lock_);
      if (finished_) return;
      queue_.push_back(SessionEvent{std::move(resize)});
    }
    ready_.notify_one();
  }

  void finish() {
    {
      std::lock_guard g(lock_);
      finished_ = true;
    }
    ready_.notify_all();
  }

  // The next element, waiting while none is queued; nullopt once the stream
  // is finished and empty.
  std::optional<SessionEvent> next() {
    std::unique_lock g(lock_);
    ready_.wait(g, [this] { return finished_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    SessionEvent e = std::move(queue_.front());
    queue_.pop_front();
    return e;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<SessionEvent> queue_;  // guarded by lock_
  bool finished_ = false;           // guarded by lock_
};

}  // namespace pelio
