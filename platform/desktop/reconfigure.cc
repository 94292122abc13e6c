#include "platform/desktop/reconfigure.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/desktop/desktop_store.h"
#include "platform/desktop/watcher.h"

namespace plat::desk {

using namespace detail;

namespace {

uint64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000 + uint64_t(ts.tv_nsec);
}

constexpr uint64_t kMaxWaitNs = 200'000'000;

// Owns the process's watcher thread. mutex_ guards every field; the thread
// takes it only to deliver and to start, never across a wait. Lock order:
// mutex_ before the desktop lock (startLocked, displayGone), never the other
// way round.
class Watcher {
 public:
  static Watcher& get() {
    static auto* w = new Watcher();  // never destroyed: its thread runs to exit
    return *w;
  }

  uint64_t add(rt::Queue queue, std::function<void(DisplayId, uint32_t)> fn) {
    std::lock_guard lock(mutex_);
    uint64_t key = nextKey_++;
    regs_[key] = Reg{std::move(queue), std::make_shared<std::function<void(DisplayId, uint32_t)>>(std::move(fn))};
    startLocked();
    return key;
  }
  void remove(uint64_t key) {
    std::lock_guard lock(mutex_);
    regs_.erase(key);
  }
  void watch(DisplayId id, rt::Queue queue, TerminationHandler handler) {
    std::lock_guard lock(mutex_);
    // A display removed before its handler was registered left its event
    // behind already (or before this thread even started), so the loop would
    // never call it: the handler runs at once instead. mutex_ is held across
    // the look, so the loop's delivery and this one cannot both happen.
    if (displayGone(Store::get(), id)) {
      queue.async([handler = std::move(handler)] { handler(std::nullopt, std::nullopt); });
      return;
    }
    terms_[id] = Term{std::move(queue), std::move(handler)};
    startLocked();
  }
  void unwatch(DisplayId id) {
    std::lock_guard lock(mutex_);
    terms_.erase(id);
  }

 private:
  struct Reg {
    rt::Queue queue;
    std::shared_ptr<std::function<void(DisplayId, uint32_t)>> fn;
  };
  struct Term {
    rt::Queue queue;
    TerminationHandler handler;
  };

  // Whether display `id` has gone: out of the table, or off line (which the
  // loop also delivers as a removal). Takes the desktop lock inside mutex_,
  // the one order of the two locks; the caller holds mutex_.
  static bool displayGone(Store& store, DisplayId id) {
    Guard g(store);
    const DisplayEntry* d = findDisplay(g.file(), id);
    return d == nullptr || d->online == 0;
  }

  void startLocked() {
    // A forked child inherits the flag but not the thread: it starts its own.
    if (startedIn_ == ::getpid()) return;
    startedIn_ = ::getpid();
    Store& store = Store::get();
    {
      Guard g(store);
      seenChanges_ = g->changeCount;
    }
    std::thread([this, &store] { loop(store); }).detach();
  }

  void loop(Store& store) {
    auto& f = store.file();
    std::atomic_ref<uint32_t> word(f.futexWord);
    while (true) {
      uint32_t seenWord = word.load(std::memory_order_acquire);
      std::map<DisplayId, uint32_t> changed;
      uint64_t nextDue = 0;
      bool overflowed = false;
      {
        Guard g(store);  // applies due timed changes
        uint64_t count = g->changeCount;
        if (count - seenChanges_ > static_cast<uint64_t>(kChangeRing)) {
          // The ring has been overwritten: which displays went is lost with
          // it, so terminations are found from the table itself (below).
          overflowed = true;
          for (auto& d : g->displays)
            if (d.id != 0) changed[d.id] |= kReconfigureMoved | kReconfigureMode | kReconfigureMain;
        } else {
          for (uint64_t i = seenChanges_; i < count; ++i) {
            const auto& ev = g->changes[i % kChangeRing];
            changed[ev.display] |= ev.flags;
          }
        }
        seenChanges_ = count;
        for (auto& d : g->displays) {
          if (d.id == 0) continue;
          for (uint64_t t : {d.pendingTick, d.removeTick})
            if (t != 0 && (nextDue == 0 || t < nextDue)) nextDue = t;
        }
      }
      if (!changed.empty() || overflowed) deliver(changed, overflowed ? &store : nullptr);
      uint64_t waitNs = kMaxWaitNs;
      if (nextDue != 0) {
        uint64_t now = clock::now();
        uint64_t dueNs = nextDue > now ? clock::ticksToNs(nextDue - now) + 100'000 : 0;
        if (dueNs < waitNs) waitNs = dueNs;
      }
      if (waitNs > 0 && word.load(std::memory_order_acquire) == seenWord) futexWait(&f.futexWord, seenWord, waitNs);
    }
  }

  // With `lost` (the change ring overflowed), every watched display that is
  // gone now is terminated too, whether or not its removal is in `changed`.
  void deliver(const std::map<DisplayId, uint32_t>& changed, Store* lost) {
    std::lock_guard lock(mutex_);
    if (lost != nullptr) {
      for (auto it = terms_.begin(); it != terms_.end();) {
        if (displayGone(*lost, it->first)) {
          auto handler = std::move(it->second.handler);
          it->second.queue.async([handler] { handler(std::nullopt, std::nullopt); });
          it = terms_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& [id, flags] : changed) {
      for (const auto& [key, reg] : regs_) {
        auto fn = reg.fn;
        DisplayId i = id;
        uint32_t fl = flags;
        reg.queue.async([fn, i, fl] { (*fn)(i, fl); });
      }
      if (flags & kReconfigureRemoved) {
        auto it = terms_.find(id);
        if (it != terms_.end()) {
          auto handler = std::move(it->second.handler);
          it->second.queue.async([handler] { handler(std::nullopt, std::nullopt); });
          terms_.erase(it);
        }
      }
    }
  }

  std::mutex mutex_;
  std::map<uint64_t, Reg> regs_;
  std::map<DisplayId, Term> terms_;
  uint64_t nextKey_ = 1;
  pid_t startedIn_ = 0;
  uint64_t seenChanges_ = 0;  // the watcher thread's own, after start
};

class Token final : public ReconfigureToken {
 public:
  explicit Token(uint64_t key) : key_(key) {}
  ~Token() override { Watcher::get().remove(key_); }

 private:
  uint64_t key_;
};

}  // namespace

namespace detail {
void watchTermination(DisplayId id, rt::Queue queue, TerminationHandler handler) {
  Watcher::get().watch(id, std::move(queue), std::move(handler));
}
void unwatchTermination(DisplayId id) { Watcher::get().unwatch(id); }
}  // namespace detail

uint64_t displayGeneration() {
  return std::atomic_ref<uint64_t>(Store::get().file().displayGeneration).load(std::memory_order_acquire);
}

uint64_t desktopGeneration() {
  return std::atomic_ref<uint64_t>(Store::get().file().generation).load(std::memory_order_acquire);
}

bool waitForChange(uint64_t seen, double timeoutSeconds) {
  auto& f = Store::get().file();
  std::atomic_ref<uint32_t> word(f.futexWord);
  std::atomic_ref<uint64_t> gen(f.generation);
  uint64_t deadline = monotonicNs() + static_cast<uint64_t>(timeoutSeconds > 0 ? timeoutSeconds * 1e9 : 0);
  while (true) {
    uint32_t w = word.load(std::memory_order_acquire);
    if (gen.load(std::memory_order_acquire) != seen) return true;
    uint64_t now = monotonicNs();
    if (now >= deadline) return false;
    futexWait(&f.futexWord, w, deadline - now);
  }
}

std::unique_ptr<ReconfigureToken> onReconfigure(rt::Queue queue, std::function<void(DisplayId, uint32_t)> fn) {
  return std::make_unique<Token>(Watcher::get().add(std::move(queue), std::move(fn)));
}

}  // namespace plat::desk
