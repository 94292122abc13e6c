#include "platform/runtime/timer_source.h"

#include "platform/runtime/queue_impl.h"
#include "platform/runtime/timer_impl.h"

namespace plat::rt {

TimerSource::Impl::Impl(Queue queue, int64_t startNs, int64_t intervalNs,
                        std::chrono::nanoseconds leeway, std::function<void()> handler)
    : leeway_(leeway),
      queue_(std::move(queue)),
      handler_(std::make_shared<const std::function<void()>>(std::move(handler))),
      startNs_(startNs),
      intervalNs_(intervalNs > 0 ? intervalNs : 0) {
  if (!queue_) abortWithMessage("timer source without a queue");
}

void TimerSource::Impl::resume() {
  {
    std::lock_guard lock(mutex_);
    if (resumed_ || cancelled_) return;
    resumed_ = true;
  }
  scheduleTimer(shared_from_this(), startNs_);
}

void TimerSource::Impl::cancel() {
  Queue queue;
  std::shared_ptr<const std::function<void()>> handler;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // Let captures go now rather than at the next deadline; they die below,
    // outside the lock, in case their destructors use this timer.
    queue = std::move(queue_);
    handler = std::move(handler_);
  }
}

bool TimerSource::Impl::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void TimerSource::Impl::setHandler(std::function<void()> handler) {
  auto next = std::make_shared<const std::function<void()>>(std::move(handler));
  std::lock_guard lock(mutex_);
  if (!cancelled_) std::swap(handler_, next);
}

uint64_t TimerSource::Impl::fireCount() const {
  std::lock_guard lock(mutex_);
  return fires_;
}

int64_t TimerSource::Impl::fire(int64_t nowNs) {
  Queue queue;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return -1;
    // Ticks missed while an invocation is still queued fold into that one.
    if (!posted_) {
      posted_ = true;
      queue = queue_;
    }
  }
  if (queue) queue.async([self = shared_from_this()] { self->invoke(); });
  if (intervalNs_ == 0) return -1;
  // Stay on the grid start + k·interval: the next point strictly after now.
  int64_t k = (nowNs - startNs_) / intervalNs_ + 1;
  return startNs_ + k * intervalNs_;
}

void TimerSource::Impl::invoke() {
  std::shared_ptr<const std::function<void()>> handler;
  {
    std::lock_guard lock(mutex_);
    posted_ = false;
    if (cancelled_) return;
    ++fires_;
    handler = handler_;
  }
  if (handler && *handler) (*handler)();
}

// The owner is what user handles share; the timer thread and queued blocks
// hold the Impl only, so the last user handle going away cancels.
struct TimerSource::Owner {
  explicit Owner(std::shared_ptr<Impl> i) : impl(std::move(i)) {}
  ~Owner() { impl->cancel(); }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  const std::shared_ptr<Impl> impl;
};

TimerSource::TimerSource(Queue queue, Clock::time_point start, std::chrono::nanoseconds interval,
                         std::chrono::nanoseconds leeway, std::function<void()> handler) {
  int64_t startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  owner_ = std::make_shared<Owner>(
      std::make_shared<Impl>(std::move(queue), startNs, interval.count(), leeway, std::move(handler)));
}

TimerSource::TimerSource(Queue queue, std::chrono::nanoseconds delay, std::chrono::nanoseconds interval,
                         std::chrono::nanoseconds leeway, std::function<void()> handler)
    : TimerSource(std::move(queue), Clock::now() + delay, interval, leeway, std::move(handler)) {}

void TimerSource::resume() const {
  if (owner_) owner_->impl->resume();
}

void TimerSource::setHandler(std::function<void()> handler) const {
  if (owner_) owner_->impl->setHandler(std::move(handler));
}

void TimerSource::cancel() const {
  if (owner_) owner_->impl->cancel();
}

bool TimerSource::isCancelled() const { return owner_ ? owner_->impl->isCancelled() : true; }

uint64_t TimerSource::fireCount() const { return owner_ ? owner_->impl->fireCount() : 0; }

std::chrono::nanoseconds TimerSource::leeway() const {
  return owner_ ? owner_->impl->leeway() : std::chrono::nanoseconds(0);
}

}  // namespace plat::rt
