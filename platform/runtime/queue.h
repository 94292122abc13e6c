#pragma once

// A queue handle: the common face of serial queues, the global concurrent
// queues and the main queue. Handles are cheap to copy and share one queue;
// the queue lives while any handle, pending block or timer refers to it.
//
// Blocks are std::function<void()>. They must not throw: an exception that
// escapes a block aborts the process (as it would on the original platform).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/qos.h"

namespace plat::rt {

using Block = std::function<void()>;

class Queue {
 public:
  // An empty handle; using it aborts. Exists so members can be assigned later.
  Queue() = default;

  // Runs fn later, in submission order for a serial queue and for the main
  // queue; concurrently with other blocks on a global queue.
  void async(Block fn) const;

  // Returns after fn ran. On a serial queue fn runs on its worker, after the
  // blocks already queued; calling sync onto a serial queue that the caller
  // is running on (directly or through nested syncs) aborts with the label.
  // On a global queue fn runs inline on the caller. On the main queue fn runs
  // inline when the caller is the main thread, else on the main loop; sync
  // onto main from work that the main thread itself waits for aborts too.
  void sync(Block fn) const;

  // Posts fn as a normal block after the delay (µs resolution, CLOCK_MONOTONIC).
  // The queue is kept alive until then; callers that must not keep their own
  // objects alive capture a weak_ptr.
  void asyncAfter(std::chrono::nanoseconds delay, Block fn) const;
  void asyncAfter(double seconds, Block fn) const;

  // True while the calling thread runs a block of this queue (including a
  // sync block it submitted to another queue from here). For the main queue:
  // isMainThread().
  bool isCurrent() const;

  // Aborts with the label when !isCurrent(): "must run on queue <label>".
  void assertCurrent() const;

  const std::string& label() const;
  Qos qos() const;

  // Blocks queued and not yet started (a test control). 0 for global queues.
  size_t pendingCount() const;

  explicit operator bool() const { return impl_ != nullptr; }
  friend bool operator==(const Queue& a, const Queue& b) { return a.impl_ == b.impl_; }

  // The runtime's own: queue kinds implement Impl.
  class Impl;
  explicit Queue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// The label of the queue whose block the calling thread runs, or its thread
// label, or "" (for log lines).
std::string currentQueueLabel();

}  // namespace plat::rt
