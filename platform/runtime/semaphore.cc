#include "platform/runtime/semaphore.h"

#include <condition_variable>
#include <mutex>

#include "platform/runtime/deadline.h"

namespace plat::rt {

// mutex guards count.
struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable cv;
  int64_t count = 0;
};

Semaphore::Semaphore(int64_t initial) : state_(std::make_shared<State>()) { state_->count = initial; }

void Semaphore::signal() const {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
  }
  state_->cv.notify_one();
}

void Semaphore::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [this] { return state_->count > 0; });
  --state_->count;
}

bool Semaphore::wait(double seconds) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->cv.wait_until(lock, deadlineAfter(seconds), [this] { return state_->count > 0; })) {
    return false;
  }
  --state_->count;
  return true;
}

int64_t Semaphore::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

}  // namespace plat::rt
