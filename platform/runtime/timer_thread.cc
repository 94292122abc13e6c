/*
 * Runs due timers from one detached thread that sleeps until the earliest deadline in a shared
 * heap. scheduleTimer pushes an entry and wakes the thread if that entry is now the earliest. The
 * thread pops a due entry, calls fire with mutex_ released, and pushes the timer back at the
 * deadline fire returns, unless that is negative.
 */
#include <condition_variable>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/runtime/queue_impl.h"
#include "platform/runtime/thread_name.h"
#include "platform/runtime/timer_impl.h"

namespace plat::rt {
namespace {

struct Entry {
  int64_t atNs;
  uint64_t seq;  // keeps equal deadlines in scheduling order
  std::shared_ptr<TimerSource::Impl> timer;
  bool operator>(const Entry& o) const { return atNs != o.atNs ? atNs > o.atNs : seq > o.seq; }
};

// mutex_ guards heap_ and seq_. Never destroyed: timers may be scheduled
// while the process exits.
class TimerThread {
 public:
  static TimerThread& shared() {
    static TimerThread* t = new TimerThread;
    return *t;
  }

  void schedule(std::shared_ptr<TimerSource::Impl> timer, int64_t atNs) {
    bool first;
    {
      std::lock_guard lock(mutex_);
      // Compared before the push: with the top at 500, a deadline of 300 must cut the sleep short,
      // while 700 can wait for the thread's next look at the heap.
      first = heap_.empty() || atNs < heap_.top().atNs;
      heap_.push(Entry{atNs, seq_++, std::move(timer)});
    }
    if (first) cv_.notify_one();
  }

 private:
  TimerThread() {
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error& e) {
      abortWithMessage(std::string("cannot start the timer thread: ") + e.what());
    }
  }

  void run() {
    setCurrentThreadName("rt.timers");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lock, [this] { return !heap_.empty(); });
        continue;
      }
      int64_t now = steadyNowNs();
      int64_t at = heap_.top().atNs;
      if (at > now) {
        // Waking proves nothing, as an earlier timer may have arrived, so the loop reads the top
        // and the clock again.
        cv_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
        continue;
      }
      Entry entry = heap_.top();
      heap_.pop();
      // Posting takes queue locks; never hold ours meanwhile.
      lock.unlock();
      int64_t next = entry.timer->fire(now);
      // A finished timer is released before relocking: if this is the last reference, its captures
      // die here and may schedule timers without deadlocking on mutex_.
      if (next < 0) entry.timer.reset();
      lock.lock();
      if (next >= 0) heap_.push(Entry{next, seq_++, std::move(entry.timer)});
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  uint64_t seq_ = 0;
};

}  // namespace

int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void scheduleTimer(std::shared_ptr<TimerSource::Impl> timer, int64_t atNs) {
  TimerThread::shared().schedule(std::move(timer), atNs);
}

void postAfter(const Queue& queue, std::chrono::nanoseconds delay, Block fn) {
  // No handle owns this one-shot timer (interval 0); the heap entry keeps it alive until it fires,
  // then the posted block does.
  auto timer = std::make_shared<TimerSource::Impl>(queue, steadyNowNs() + delay.count(), 0,
                                                   std::chrono::nanoseconds(0), std::move(fn));
  timer->resume();
}

}  // namespace plat::rt
