#include "platform/runtime/serial_queue.h"

#include <deque>
#include <memory>
#include <mutex>

#include "platform/runtime/promise.h"
#include "platform/runtime/queue_impl.h"
#include "platform/runtime/thread_name.h"
#include "platform/runtime/thread_pool.h"

namespace plat::rt {
namespace {

// Blocks wait in items_; while there are any, exactly one drain job runs on
// the pool and takes them in order. mutex_ guards items_ and draining_.
class SerialImpl final : public Queue::Impl, public std::enable_shared_from_this<SerialImpl> {
 public:
  using Queue::Impl::Impl;

  void async(Block fn) override { push(Item{std::move(fn), {}}); }

  void sync(Block fn) override {
    if (holds(this)) {
      abortWithMessage("sync onto queue \"" + label() + "\" from code running on it (deadlock)");
    }
    Latch done;
    // The block counts as running inside everything its caller holds, so a
    // sync back onto any of those is caught instead of deadlocking.
    push(Item{[&fn, done] {
                fn();
                done.countDown();
              },
              heldNow()});
    done.wait();
  }

  bool isCurrent() const override { return holds(this); }

  size_t pendingCount() const override {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  struct Item {
    Block fn;
    HeldQueues inherited;
  };

  void push(Item item) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      if (!draining_) draining_ = start = true;
    }
    // The drain job owns the queue, so dropping the last handle still runs
    // everything that was queued.
    if (start) ThreadPool::shared().submit([self = shared_from_this()] { self->drain(); });
  }

  void drain() {
    setCurrentThreadName(label());
    for (;;) {
      Item item;
      {
        std::lock_guard lock(mutex_);
        if (items_.empty()) {
          draining_ = false;
          break;
        }
        item = std::move(items_.front());
        items_.pop_front();
      }
      item.inherited.push_back(this);
      HeldScope scope(std::move(item.inherited));
      item.fn();
    }
    setCurrentThreadName("rt.pool");
  }

  mutable std::mutex mutex_;
  std::deque<Item> items_;
  bool draining_ = false;
};

}  // namespace

SerialQueue::SerialQueue(std::string label, Qos qos)
    : Queue(std::make_shared<SerialImpl>(std::move(label), qos)) {}

}  // namespace plat::rt
