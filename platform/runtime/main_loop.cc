#include "platform/runtime/main_loop.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/runtime/main_loop_internal.h"
#include "platform/runtime/deadline.h"
#include "platform/runtime/promise.h"
#include "platform/runtime/queue_impl.h"

namespace plat::rt {
namespace {

constexpr std::chrono::milliseconds kPredicatePoll{1};

std::atomic<pid_t> gMainTid{0};  // 0: the initial thread (tid == pid)
std::atomic<bool> gLoopEverRan{false};

pid_t currentTid() {
  thread_local const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  return tid;
}

// The main queue: blocks wait in items_ until the main loop takes them.
// mutex_ guards items_, stopRequested_ and depth_.
class MainImpl final : public Queue::Impl {
 public:
  MainImpl() : Queue::Impl("main", Qos::userInteractive) {}

  void async(Block fn) override { push(Item{std::move(fn), {}}); }

  void sync(Block fn) override {
    if (isMainThread()) {
      fn();
      return;
    }
    if (holds(this)) {
      abortWithMessage("sync onto the main queue from work the main thread waits for (deadlock)");
    }
    Latch done;
    push(Item{[&fn, done] {
                fn();
                done.countDown();
              },
              heldNow()});
    done.wait();
  }

  bool isCurrent() const override { return isMainThread(); }

  size_t pendingCount() const override {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  LoopEnd serve(const std::function<bool()>* pred, std::chrono::steady_clock::time_point deadline,
                bool pollPredicate) {
    if (!isMainThread()) abortWithMessage("the main loop runs on the main thread only");
    gLoopEverRan.store(true, std::memory_order_relaxed);
    {
      std::lock_guard lock(mutex_);
      ++depth_;
    }
    LoopEnd end = LoopEnd::timeout;
    for (;;) {
      if (pred != nullptr && (*pred)()) {
        end = LoopEnd::predicate;
        break;
      }
      Item item;
      {
        std::unique_lock lock(mutex_);
        // A predicate may turn true on another thread without any block
        // arriving, so it is polled as well.
        auto until = deadline;
        if (pred != nullptr && pollPredicate) until = std::min(deadline, std::chrono::steady_clock::now() + kPredicatePoll);
        bool ready = cv_.wait_until(lock, until, [this] { return !items_.empty() || stopRequested_; });
        if (stopRequested_) {
          stopRequested_ = false;
          end = LoopEnd::stopped;
          break;
        }
        if (!ready) {
          if (std::chrono::steady_clock::now() < deadline) continue;
          end = LoopEnd::timeout;
          break;
        }
        item = std::move(items_.front());
        items_.pop_front();
      }
      HeldScope scope(std::move(item.inherited));
      item.fn();
    }
    std::lock_guard lock(mutex_);
    --depth_;
    return end;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (depth_ == 0) return;
      stopRequested_ = true;
    }
    cv_.notify_all();
  }

  bool running() const {
    std::lock_guard lock(mutex_);
    return depth_ > 0;
  }

 private:
  struct Item {
    Block fn;
    HeldQueues inherited;
  };

  void push(Item item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool stopRequested_ = false;
  int depth_ = 0;
};

const std::shared_ptr<MainImpl>& mainImplPtr() {
  // Never destroyed: any thread may post to main while the process exits.
  static auto* impl = new std::shared_ptr<MainImpl>(std::make_shared<MainImpl>());
  return *impl;
}

MainImpl& mainImpl() { return *mainImplPtr(); }

}  // namespace

bool isMainThread() {
  pid_t main = gMainTid.load(std::memory_order_relaxed);
  return currentTid() == (main != 0 ? main : getpid());
}

void adoptMainThread() {
  if (gLoopEverRan.load(std::memory_order_relaxed) && !isMainThread()) {
    abortWithMessage("adoptMainThread after the main loop ran");
  }
  gMainTid.store(currentTid(), std::memory_order_relaxed);
}

Queue mainQueue() {
  static auto* queue = new Queue(mainImplPtr());
  return *queue;
}

void onMain(std::function<void()> fn) { mainQueue().sync(std::move(fn)); }

LoopEnd serveMainLoop(const std::function<bool()>* pred, double timeoutSeconds, bool pollPredicate) {
  return mainImpl().serve(pred, deadlineAfter(timeoutSeconds), pollPredicate);
}

void MainLoop::run() {
  while (serveMainLoop(nullptr, 1e9, false) != LoopEnd::stopped) {
  }
}

bool MainLoop::runUntil(const std::function<bool()>& pred, double timeoutSeconds) {
  if (serveMainLoop(&pred, timeoutSeconds, true) == LoopEnd::predicate) return true;
  return pred();
}

void MainLoop::runFor(double seconds) { serveMainLoop(nullptr, seconds, false); }

void MainLoop::stop() { mainImpl().stop(); }

bool MainLoop::isRunning() { return mainImpl().running(); }

}  // namespace plat::rt
