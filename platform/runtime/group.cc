#include "platform/runtime/group.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/runtime/deadline.h"
#include "platform/runtime/queue_impl.h"

namespace plat::rt {

// mutex guards count and notifications.
struct Group::State {
  std::mutex mutex;
  std::condition_variable cv;
  int64_t count = 0;
  std::vector<std::pair<Queue, Block>> notifications;
};

Group::Group() : state_(std::make_shared<State>()) {}

void Group::enter() const {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
}

void Group::leave() const {
  std::vector<std::pair<Queue, Block>> ready;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count == 0) abortWithMessage("Group::leave without a matching enter");
    if (--state_->count == 0) ready.swap(state_->notifications);
  }
  state_->cv.notify_all();
  for (auto& [queue, fn] : ready) queue.async(std::move(fn));
}

void Group::async(const Queue& queue, Block fn) const {
  enter();
  queue.async([group = *this, fn = std::move(fn)] {
    fn();
    group.leave();
  });
}

void Group::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [this] { return state_->count == 0; });
}

bool Group::wait(double seconds) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_until(lock, deadlineAfter(seconds), [this] { return state_->count == 0; });
}

void Group::notify(const Queue& queue, Block fn) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count > 0) {
      state_->notifications.emplace_back(queue, std::move(fn));
      return;
    }
  }
  queue.async(std::move(fn));
}

}  // namespace plat::rt
