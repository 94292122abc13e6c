#pragma once

// The door between a stream and its client. Samples and delegate calls run
// through it on their queues. Every start of the stream opens a run (one
// start-to-stop span) with a number of its own, never reused; the producer
// of that run stamps its samples with it, and a sample passes only while its
// run is the current one, so a sample that a compose thread posts while its
// run is being stopped never reaches the client. Run 0 is no run: no sample
// passes with it. Delegate calls pass while the stream lives. Once the stream
// is destroyed nothing passes.
//
// Closing a run (or the gate) waits for the calls of it that are running on
// other threads, so after it returns nothing more of it arrives; a call on
// the closing thread itself (a client that stops or drops the stream from
// its own handler) is not waited for. The wait is bounded: callbacks are
// therefore handed only tokens (the stream id), never the stream itself,
// which may be gone once a wedged handler returns.
//
// Thread-safe: everything is guarded by mutex_.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace plat::cap {

class DeliveryGate {
 public:
  // Opens a new run and makes it current; its number goes with each sample.
  uint64_t openRun() {
    std::lock_guard lock(mutex_);
    run_ = ++lastRun_;
    return run_;
  }

  // Ends `run` if it is still current (a newer run stays open), then waits
  // (bounded) for its calls running on other threads.
  void closeRun(uint64_t run) {
    std::unique_lock lock(mutex_);
    if (run != 0 && run == run_) run_ = 0;
    waitForOthers(lock, [run](const Call& c) { return c.run == run; });
  }

  // Nothing passes any more; waits (bounded) for calls on other threads.
  void kill() {
    std::unique_lock lock(mutex_);
    alive_ = false;
    run_ = 0;
    waitForOthers(lock, [](const Call&) { return true; });
  }

  // Runs fn() when the gate is alive and `run` is the current run. False
  // when it did not run.
  template <typename Fn>
  bool passSample(uint64_t run, Fn&& fn) {
    {
      std::lock_guard lock(mutex_);
      if (!alive_ || run == 0 || run != run_) return false;
      running_.push_back({std::this_thread::get_id(), run});
    }
    fn();
    leave();
    return true;
  }

  // Runs fn() when the gate is alive (delegate calls, which belong to no
  // run). False when it did not run.
  template <typename Fn>
  bool passCall(Fn&& fn) {
    {
      std::lock_guard lock(mutex_);
      if (!alive_) return false;
      running_.push_back({std::this_thread::get_id(), 0});
    }
    fn();
    leave();
    return true;
  }

 private:
  // A handler wedged for longer than this is not waited for: the stream's
  // own progress must not depend on a client that never returns.
  static constexpr std::chrono::seconds kWaitLimit{2};

  struct Call {
    std::thread::id thread;
    uint64_t run;  // 0 for delegate calls
  };

  void leave() {
    {
      std::lock_guard lock(mutex_);
      // The innermost call of this thread is the last one it entered.
      const auto me = std::this_thread::get_id();
      for (auto it = running_.rbegin(); it != running_.rend(); ++it) {
        if (it->thread == me) {
          running_.erase(std::next(it).base());
          break;
        }
      }
    }
    idle_.notify_all();
  }

  template <typename Pred>
  void waitForOthers(std::unique_lock<std::mutex>& lock, Pred concerned) {
    const auto me = std::this_thread::get_id();
    idle_.wait_for(lock, kWaitLimit, [&] {
      for (const Call& c : running_)
        if (c.thread != me && concerned(c)) return false;
      return true;
    });
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  bool alive_ = true;
  uint64_t run_ = 0;
  uint64_t lastRun_ = 0;
  std::vector<Call> running_;
};

}  // namespace plat::cap
