#pragma once

// The session's ticker: a thread that puts a tick (an element without a
// body) into the event stream every 0.25 s, so that the steady loop tests
// its end conditions at least that often while it waits.
//
//   SessionTicker ticker;
//   ticker.start(events);   // ticks from now on
//   ...
//   ticker.stop();          // returns promptly, the thread joined
//
// Threads: start and stop from the owner's thread; the ticks come from the
// ticker's own thread. `lock_` guards `stopping_`; the thread waits on
// `wake_` with the period as its deadline, so stop never waits a period.
// Destruction: stops and joins.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "session/event_stream.h"

namespace pelio {

class SessionTicker {
 public:
  static constexpr double kPeriodSeconds = 0.25;

  SessionTicker() = default;
  ~SessionTicker();
  SessionTicker(const SessionTicker&) = delete;
  SessionTicker& operator=(const SessionTicker&) = delete;

  // Starts ticking into `events`; once per ticker (a second call does nothing).
  void start(std::shared_ptr<EventStream> events, double periodSeconds = kPeriodSeconds);
  // No tick after it returns; idempotent; nothing when never started.
  void stop();

 private:
  void run(std::shared_ptr<EventStream> events, double periodSeconds);

  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by lock_
  std::thread thread_;     // owner's thread only
};

}  // namespace pelio
