#include "platform/runtime/thread_pool.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "platform/runtime/thread_name.h"

namespace plat::rt {

ThreadPool& ThreadPool::shared() {
  // Never destroyed: exit may come from any thread while jobs still run.
  static ThreadPool* pool = new ThreadPool;
  return *pool;
}

void ThreadPool::submit(std::function<void()> job) {
  bool grow = false;
  size_t threads = 0;
  bool logCap = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // Idle threads each take one job; any job beyond them gets a new thread.
    if (jobs_.size() > idle_) {
      grow = true;
      threads = ++threads_;
      if (threads_ > peak_) peak_ = threads_;
      if (threads_ >= nextCapLog_) {
        logCap = true;
        nextCapLog_ *= 2;
      }
    }
  }
  if (logCap) {
    std::fprintf(stderr, "plat::rt: global pool has %zu threads (soft cap %zu); blocked work is piling up\n",
                 threads, kPoolSoftCap);
  }
  if (grow) {
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error& e) {
      std::lock_guard lock(mutex_);
      --threads_;
      std::fprintf(stderr, "plat::rt: cannot add a pool thread: %s\n", e.what());
      // The job waits for a thread that is busy now; nothing better is possible.
    }
  }
  cv_.notify_one();
}

void ThreadPool::work() {
  setCurrentThreadName("rt.pool");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      bool got = cv_.wait_for(lock, kIdleExit, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // captures die outside the lock
    lock.lock();
  }
}

PoolStats ThreadPool::stats() {
  std::lock_guard lock(mutex_);
  return PoolStats{threads_, threads_ - idle_, peak_};
}

}  // namespace plat::rt
