#include "platform/runtime/global_queue.h"

#include <array>
#include <memory>
#include <string>

#include "platform/runtime/queue_impl.h"
#include "platform/runtime/thread_pool.h"

namespace plat::rt {
namespace {

class GlobalImpl final : public Queue::Impl {
 public:
  using Queue::Impl::Impl;

  void async(Block fn) override {
    ThreadPool::shared().submit([this, fn = std::move(fn)] {
      HeldScope scope(HeldQueues{this});
      fn();
    });
  }

  // A concurrent queue can always take one more block: run it here.
  void sync(Block fn) override {
    HeldScope scope(static_cast<const Queue::Impl*>(this));
    fn();
  }

  bool isCurrent() const override { return holds(this); }
  size_t pendingCount() const override { return 0; }
};

constexpr size_t kQosCount = static_cast<size_t>(Qos::unspecified) + 1;

}  // namespace

Queue globalQueue(Qos qos) {
  // Never destroyed: blocks may run while the process exits.
  static auto* queues = [] {
    auto* q = new std::array<Queue, kQosCount>;
    for (size_t i = 0; i < kQosCount; ++i) {
      auto c = static_cast<Qos>(i);
      (*q)[i] = Queue(std::make_shared<GlobalImpl>(std::string("global.") + qosName(c), c));
    }
    return q;
  }();
  auto index = static_cast<size_t>(qos);
  if (index >= kQosCount) index = static_cast<size_t>(Qos::defaultQos);
  return (*queues)[index];
}

PoolStats globalPoolStats() { return ThreadPool::shared().stats(); }

}  // namespace plat::rt
