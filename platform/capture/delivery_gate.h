#pragma once

// The door between a stream and its client. Samples and delegate calls run
// through it on their queues; it lets a sample through only while the run
// (one start-to-stop span of the stream) it belongs to is current, and lets
// nothing through once the stream is destroyed. Closing waits for calls that
// are running on other threads, so after close() returns nothing more
// arrives; a call on the closing thread itself (a client that stops or drops
// the stream from its own handler) is not waited for.
//
// Thread-safe: everything is guarded by mutex_.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace plat::cap {

class CaptureStream;

class DeliveryGate {
 public:
  explicit DeliveryGate(CaptureStream* owner) : owner_(owner) {}

  // Opens a new run; its number goes with each sample.
  uint64_t openRun() {
    std::lock_guard lock(mutex_);
    run_ = ++lastRun_;
    return run_;
  }

  // Ends the current run: samples of it no longer pass. Waits (bounded) for
  // calls running on other threads.
  void closeRun() {
    std::unique_lock lock(mutex_);
    run_ = 0;
    waitForOthers(lock);
  }

  // Nothing passes any more; waits (bounded) for calls on other threads.
  void kill() {
    std::unique_lock lock(mutex_);
    alive_ = false;
    run_ = 0;
    waitForOthers(lock);
  }

  // Runs fn(owner) when the gate is alive and, for run != 0, that run is
  // current. False when it did not run.
  template <typename Fn>
  bool pass(uint64_t run, Fn&& fn) {
    {
      std::lock_guard lock(mutex_);
      if (!alive_ || (run != 0 && run != run_)) return false;
      running_.push_back(std::this_thread::get_id());
    }
    fn(*owner_);
    {
      std::lock_guard lock(mutex_);
      for (auto it = running_.begin(); it != running_.end(); ++it) {
        if (*it == std::this_thread::get_id()) {
          running_.erase(it);
          break;
        }
      }
    }
    idle_.notify_all();
    return true;
  }

 private:
  // A handler wedged for longer than this is not waited for: the stream's
  // own progress must not depend on a client that never returns.
  static constexpr std::chrono::seconds kWaitLimit{2};

  void waitForOthers(std::unique_lock<std::mutex>& lock) {
    const auto me = std::this_thread::get_id();
    idle_.wait_for(lock, kWaitLimit, [&] {
      for (auto id : running_)
        if (id != me) return false;
      return true;
    });
  }

  CaptureStream* const owner_;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool alive_ = true;
  uint64_t run_ = 0;
  uint64_t lastRun_ = 0;
  std::vector<std::thread::id> running_;
};

}  // namespace plat::cap
