/*
 * Runs each detached function as a block on a global queue, with one State shared by that block
 * and its handles. While the function runs, a thread-local pointer to the State tells the static
 * Task calls which task they are in. Cancellation and completion are both announced through the
 * State's condition variable, on which sleepFor() and join() wait.
 */
#include "platform/runtime/task.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/runtime/global_queue.h"
#include "platform/runtime/deadline.h"

namespace plat::rt {

// cancelled is atomic so the hot isCancelled() check takes no lock; mutex
// guards finished and orders both with the condition variable.
struct TaskHandle::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
};

namespace {
thread_local std::shared_ptr<TaskHandle::State> tCurrent;

// Restores the previous value on exit, so a reused pool thread does not keep a finished task as
// its current one.
struct CurrentScope {
  explicit CurrentScope(std::shared_ptr<TaskHandle::State> s) : saved(std::move(tCurrent)) {
    tCurrent = std::move(s);
  }
  ~CurrentScope() { tCurrent = std::move(saved); }
  std::shared_ptr<TaskHandle::State> saved;
};
}  // namespace

void TaskHandle::cancel() const {
  if (!state_) return;
  {
    // Without the lock, the store and notify could fall between sleepFor's check and its wait, and
    // the task would sleep on to its deadline.
    std::lock_guard lock(state_->mutex);
    state_->cancelled.store(true, std::memory_order_release);
  }
  state_->cv.notify_all();
}

bool TaskHandle::isCancelled() const { return state_ && state_->cancelled.load(std::memory_order_acquire); }

bool TaskHandle::isFinished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

// A task that joins itself waits out the timeout, since finished is set only after fn returns.
bool TaskHandle::join(double timeoutSeconds) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_until(lock, deadlineAfter(timeoutSeconds), [this] { return state_->finished; });
}

TaskHandle Task::detach(std::function<void()> fn, Qos qos) {
  auto state = std::make_shared<TaskHandle::State>();
  globalQueue(qos).async([state, fn = std::move(fn)]() mutable {
    {
      CurrentScope scope(state);
      fn();
      fn = nullptr;  // the task's captures end with the task, before join returns
    }
    {
      std::lock_guard lock(state->mutex);
      state->finished = true;
    }
    state->cv.notify_all();
  });
  return TaskHandle(std::move(state));
}

std::optional<TaskHandle> Task::current() {
  if (!tCurrent) return std::nullopt;
  return TaskHandle(tCurrent);
}

bool Task::isCancelled() { return tCurrent && tCurrent->cancelled.load(std::memory_order_acquire); }

bool Task::sleepFor(double seconds) {
  // Written as a negation so that NaN, which fails every comparison, also lands here.
  if (!(seconds > 0)) return !isCancelled();
  auto deadline = deadlineAfter(seconds);
  if (!tCurrent) {
    std::this_thread::sleep_until(deadline);
    return true;
  }
  TaskHandle::State& s = *tCurrent;
  std::unique_lock lock(s.mutex);
  s.cv.wait_until(lock, deadline, [&s] { return s.cancelled.load(std::memory_order_acquire); });
  return !s.cancelled.load(std::memory_order_acquire);
}

}  // namespace plat::rt
