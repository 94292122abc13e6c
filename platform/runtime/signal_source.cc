/*
 * Turns asynchronous signals into ordinary blocks on queues. The handler raises a per-signal
 * counter and writes an eventfd; the watcher thread wakes on it, drains the counters and calls
 * post() on each live source, which queues invoke(). The registry holds sources weakly, so it
 * never keeps one alive. Its constructor publishes the eventfd before add() can install a handler,
 * so the handler has somewhere to write from its first run.
 */
#include "platform/runtime/signal_source.h"

#include <errno.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/runtime/main_loop.h"
#include "platform/runtime/queue_impl.h"
#include "platform/runtime/thread_name.h"

namespace plat::rt {

// mutex guards queue, fn, cancelled and posted; the delivery decision is
// taken under it at the start of the posted block, as for timers.
struct SignalSource::Impl : std::enable_shared_from_this<SignalSource::Impl> {
  Impl(int s, Queue q, std::function<void()> f)
      : signo(s), queue(std::move(q)), fn(std::make_shared<const std::function<void()>>(std::move(f))) {}

  // posted stays true from here until invoke() starts, so three signals during that wait give one
  // run. A signal that lands while the handler is already running finds posted false and queues
  // another.
  void post() {
    Queue target;
    {
      std::lock_guard lock(mutex);
      if (cancelled || posted) return;  // pending deliveries coalesce
      posted = true;
      target = queue;
    }
    // Called without the mutex, because async is foreign code. The captured shared_ptr keeps the
    // Impl alive until the block has run, even if the SignalSource is gone by then.
    target.async([self = shared_from_this()] { self->invoke(); });
  }

  void invoke() {
    std::shared_ptr<const std::function<void()>> handler;
    {
      std::lock_guard lock(mutex);
      posted = false;
      if (cancelled) return;
      // The local reference lets the handler cancel its own source: cancel() drops fn, but the
      // function object lives until the call returns.
      handler = fn;
    }
    if (handler && *handler) (*handler)();
  }

  void cancel() {
    // Declared outside the lock's scope so that the queue and the handler's captures are destroyed
    // after the mutex is released. A captured object's destructor may call back into this source,
    // and the mutex is not recursive.
    Queue q;
    std::shared_ptr<const std::function<void()>> f;
    {
      std::lock_guard lock(mutex);
      cancelled = true;
      q = std::move(queue);
      f = std::move(fn);
    }
  }

  const int signo;
  std::mutex mutex;
  Queue queue;
  std::shared_ptr<const std::function<void()>> fn;
  bool cancelled = false;
  bool posted = false;
};

namespace {

constexpr int kMaxSignal = 65;  // NSIG on Linux

// Written by the signal handler: lock-free atomics and write(2) only.
std::atomic<uint32_t> gPending[kMaxSignal];
std::atomic<int> gEventFd{-1};

// Which signals carry our handler; guarded by installMutex() so that
// ignoreSignal never undoes a source's handler. Neither is ever destroyed.
bool gInstalled[kMaxSignal];
std::mutex& installMutex() {
  static auto* m = new std::mutex;
  return *m;
}

void onSignal(int signo) {
  // The interrupted code may be between a failed call and its look at errno, and write can change
  // it.
  int savedErrno = errno;
  if (signo > 0 && signo < kMaxSignal) gPending[signo].fetch_add(1, std::memory_order_relaxed);
  int fd = gEventFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
  }
  errno = savedErrno;
}

// mutex_ guards sources_; deliveries_ is atomic. Never
// destroyed: a signal can arrive while the process exits.
class SignalRegistry {
 public:
  static SignalRegistry& shared() {
    static SignalRegistry* r = new SignalRegistry;
    return *r;
  }

  void add(const std::shared_ptr<SignalSource::Impl>& source) {
    int signo = source->signo;
    {
      std::lock_guard lock(mutex_);
      auto& list = sources_[signo];
      // Dead entries are dropped only here, when another source for the same signal is added;
      // watch() merely skips them.
      std::erase_if(list, [](const std::weak_ptr<SignalSource::Impl>& w) { return w.expired(); });
      list.push_back(source);
    }
    // The source is listed before the handler goes in, so the first signal caught already finds
    // it. mutex_ is released by now; the two locks are never nested.
    std::lock_guard lock(installMutex());
    if (!gInstalled[signo]) {
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = onSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      if (sigaction(signo, &sa, nullptr) != 0) {
        abortWithMessage("sigaction(" + std::to_string(signo) + "): " + std::strerror(errno));
      }
      gInstalled[signo] = true;
    }
  }

  uint64_t deliveries(int signo) const { return deliveries_[signo].load(std::memory_order_relaxed); }

 private:
  SignalRegistry() {
    int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0) abortWithMessage(std::string("eventfd: ") + std::strerror(errno));
    gEventFd.store(fd, std::memory_order_relaxed);
    try {
      std::thread([this, fd] { watch(fd); }).detach();
    } catch (const std::system_error& e) {
      abortWithMessage(std::string("cannot start the signal thread: ") + e.what());
    }
  }

  void watch(int fd) {
    setCurrentThreadName("rt.signals");
    for (;;) {
      uint64_t count = 0;
      ssize_t n = read(fd, &count, sizeof count);
      if (n < 0 && errno != EINTR && errno != EAGAIN) {
        abortWithMessage(std::string("signal eventfd read: ") + std::strerror(errno));
      }
      for (int signo = 1; signo < kMaxSignal; ++signo) {
        // The eventfd says only that something arrived, so all signals are scanned. The exchange
        // reads and zeroes in one step, losing nothing in between: three arrivals give seen == 3,
        // deliveries_ grows by 3 and each source gets one post().
        uint32_t seen = gPending[signo].exchange(0, std::memory_order_relaxed);
        if (seen == 0) continue;
        deliveries_[signo].fetch_add(seen, std::memory_order_relaxed);
        std::vector<std::shared_ptr<SignalSource::Impl>> live;
        {
          std::lock_guard lock(mutex_);
          for (auto& w : sources_[signo]) {
            if (auto s = w.lock()) live.push_back(std::move(s));
          }
        }
        // Posting waits until mutex_ is released, so add() is not held up by a queue.
        for (auto& s : live) s->post();
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<SignalSource::Impl>> sources_[kMaxSignal];
  std::atomic<uint64_t> deliveries_[kMaxSignal] = {};
};

bool validSignal(int signo) { return signo > 0 && signo < kMaxSignal && signo != SIGKILL && signo != SIGSTOP; }

}  // namespace

SignalSource::SignalSource(int signo, std::function<void()> fn)
    : SignalSource(signo, mainQueue(), std::move(fn)) {}

SignalSource::SignalSource(int signo, Queue queue, std::function<void()> fn) {
  if (!validSignal(signo)) abortWithMessage("no signal source for signal " + std::to_string(signo));
  if (!queue) abortWithMessage("signal source without a queue");
  impl_ = std::make_shared<Impl>(signo, std::move(queue), std::move(fn));
  SignalRegistry::shared().add(impl_);
}

SignalSource::~SignalSource() { cancel(); }

SignalSource::SignalSource(SignalSource&& other) noexcept = default;

SignalSource& SignalSource::operator=(SignalSource&& other) noexcept {
  if (this != &other) {
    // Dropping impl_ alone would not stop a block already posted, since that block holds its own
    // reference.
    cancel();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void SignalSource::cancel() {
  if (impl_) impl_->cancel();
}

int SignalSource::signo() const { return impl_ ? impl_->signo : 0; }

uint64_t SignalSource::deliveries(int signo) {
  if (signo <= 0 || signo >= kMaxSignal) return 0;
  // The first call creates the registry, with its eventfd and thread, even if no source exists.
  return SignalRegistry::shared().deliveries(signo);
}

void ignoreSignal(int signo) {
  if (signo <= 0 || signo >= kMaxSignal) return;
  std::lock_guard lock(installMutex());
  if (gInstalled[signo]) return;
  signal(signo, SIG_IGN);
}

}  // namespace plat::rt
