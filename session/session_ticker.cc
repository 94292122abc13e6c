/*
 * Runs one thread that puts a bodiless element into the event stream after each period, until stop
 * raises a flag under the lock, wakes the thread and joins it.
 */
#include "session/session_ticker.h"

#include <chrono>

#include "platform/runtime/thread_name.h"

namespace pelio {

SessionTicker::~SessionTicker() { stop(); }

void SessionTicker::start(std::shared_ptr<EventStream> events, double periodSeconds) {
  // Nothing resets stopping_, so a start after stop gives a thread that ends without a tick.
  if (thread_.joinable()) return;
  thread_ = std::thread([this, events = std::move(events), periodSeconds]() mutable { run(std::move(events), periodSeconds); });
}

void SessionTicker::stop() {
  {
    std::lock_guard g(lock_);
    // Set under the lock, or the notify could fall between the thread's test of the flag and its
    // wait and be missed until the period ends.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SessionTicker::run(std::shared_ptr<EventStream> events, double periodSeconds) {
  plat::rt::setCurrentThreadName("session.ticker");
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(periodSeconds));
  std::unique_lock g(lock_);
  while (!stopping_) {
    // A deadline rather than a relative wait: a spurious wake-up must not
    // shorten the period.
    auto due = std::chrono::steady_clock::now() + period;
    if (wake_.wait_until(g, due, [this] { return stopping_; })) break;
    // Released so that stop can set the flag during a put; its join then waits for that put, and
    // the loop test ends the thread.
    g.unlock();
    events->put(std::nullopt);
    g.lock();
  }
}

}  // namespace pelio
