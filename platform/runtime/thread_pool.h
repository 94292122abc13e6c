#pragma once

// Internal to the runtime: the one growing pool behind the global queues,
// the serial queues' workers and the tasks. A thread is added whenever a job
// arrives and no thread is idle, because blocking jobs are normal; idle
// threads leave after kIdleExit. Never destroyed.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/runtime/global_queue.h"

namespace plat::rt {

class ThreadPool {
 public:
  static ThreadPool& shared();

  void submit(std::function<void()> job);
  PoolStats stats();

 private:
  ThreadPool() = default;
  void work();

  static constexpr std::chrono::seconds kIdleExit{5};

  // All fields guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t peak_ = 0;
  size_t nextCapLog_ = kPoolSoftCap;
};

}  // namespace plat::rt
