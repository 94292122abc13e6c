#include "platform/core/knob.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace plat::knob {

namespace {

// The in-process store. Guarded by mutex_; count_ lets readers skip the lock
// while nothing is set.
class LocalStore final : public Store {
 public:
  void set(std::string_view name, std::string_view value, int uses) override {
    std::lock_guard lock(mutex_);
    entries_[std::string(name)] = Entry{std::string(value), uses};
    count_.store(entries_.size(), std::memory_order_release);
  }
  void clear(std::string_view name) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it != entries_.end()) entries_.erase(it);
    count_.store(entries_.size(), std::memory_order_release);
  }
  void clearAll() override {
    std::lock_guard lock(mutex_);
    entries_.clear();
    count_.store(0, std::memory_order_release);
  }
  std::optional<std::string> read(std::string_view name, bool consume) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    std::string value = it->second.value;
    if (consume && it->second.uses > 0 && --it->second.uses == 0) {
      entries_.erase(it);
      count_.store(entries_.size(), std::memory_order_release);
    }
    return value;
  }
  bool mayHaveAny() const override { return count_.load(std::memory_order_acquire) != 0; }
  // Hands every knob to the next store with its remaining uses.
  void copyInto(Store& next) {
    std::lock_guard lock(mutex_);
    for (const auto& [k, e] : entries_) next.set(k, e.value, e.uses);
  }
  std::vector<std::pair<std::string, std::string>> list() override {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, e] : entries_) out.emplace_back(k, e.value);
    return out;
  }

 private:
  struct Entry {
    std::string value;
    int uses;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::atomic<size_t> count_{0};
};

// "name" is a knob until cleared; "name@N" one for its next N reads, so a
// process that never opens the shared store (a self-test) can still be
// given a one-shot fault. A count that is not a positive whole number makes
// the entry malformed.
std::optional<std::pair<std::string_view, int>> usesOf(std::string_view key) {
  auto at = key.find('@');
  if (at == std::string_view::npos) return std::pair{key, -1};
  std::string_view count = key.substr(at + 1);
  int uses = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), uses);
  if (at == 0 || ec != std::errc() || end != count.data() + count.size() || uses <= 0) return std::nullopt;
  return std::pair{key.substr(0, at), uses};
}

template <typename Fn>
void forEachSpecItem(std::string_view spec, Fn fn) {
  while (!spec.empty()) {
    auto end = spec.find(';');
    auto item = spec.substr(0, end);
    auto eq = item.find('=');
    if (eq != std::string_view::npos && eq > 0) {
      if (auto named = usesOf(item.substr(0, eq))) fn(named->first, item.substr(eq + 1), named->second);
    }
    if (end == std::string_view::npos) break;
    spec.remove_prefix(end + 1);
  }
}

// Process-wide and never destroyed: knobs are read from any thread up to exit.
std::atomic<Store*>& storeSlot() {
  static auto* slot = [] {
    auto* s = new std::atomic<Store*>(new LocalStore());
    if (const char* spec = std::getenv("PLAT_KNOBS")) {
      forEachSpecItem(spec, [&](std::string_view k, std::string_view v, int uses) { s->load()->set(k, v, uses); });
    }
    return s;
  }();
  return *slot;
}

Store& store() { return *storeSlot().load(std::memory_order_acquire); }

}  // namespace

void set(std::string_view name, std::string_view value, int uses) {
  if (uses == 0) return;
  store().set(name, value, uses);
}

void clear(std::string_view name) { store().clear(name); }

void clearAll() { store().clearAll(); }

std::optional<std::string> take(std::string_view name) {
  Store& s = store();
  if (!s.mayHaveAny()) return std::nullopt;
  return s.read(name, true);
}

std::optional<std::string> peek(std::string_view name) {
  Store& s = store();
  if (!s.mayHaveAny()) return std::nullopt;
  return s.read(name, false);
}

std::optional<int64_t> takeInt(std::string_view name) {
  auto v = take(name);
  if (!v) return std::nullopt;
  int64_t out = 0;
  auto r = std::from_chars(v->data(), v->data() + v->size(), out);
  if (r.ec != std::errc() || r.ptr != v->data() + v->size()) return std::nullopt;
  return out;
}

bool enabled(std::string_view name) {
  auto v = take(name);
  return v && *v != "0";
}

bool isHang(std::string_view value) { return value == "hang" || value.starts_with("hang:"); }

bool hangIfAsked(std::string_view name, std::string_view value) {
  if (!isHang(value)) return false;
  if (value.starts_with("hang:")) {
    int64_t ms = 0;
    auto digits = value.substr(5);
    std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
  }
  // Until released: the knob is cleared or given another value.
  while (true) {
    auto now = peek(name);
    if (!now || *now != value) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::pair<std::string, std::string>> list() { return store().list(); }

void installStore(Store* next) {
  Store* previous = storeSlot().exchange(next, std::memory_order_acq_rel);
  if (previous == nullptr || previous == next) return;
  // Readers may still hold the old store, so it is kept (and stays reachable
  // for leak checkers) rather than destroyed.
  static auto* retiredMutex = new std::mutex();
  static auto* retired = new std::vector<Store*>();
  {
    std::lock_guard lock(*retiredMutex);
    retired->push_back(previous);
  }
  // One-shot knobs set before the switch keep their counts.
  if (auto* local = dynamic_cast<LocalStore*>(previous)) {
    local->copyInto(*next);
    return;
  }
  for (const auto& [k, v] : previous->list()) next->set(k, v, -1);
}

void applySpec(std::string_view spec) {
  forEachSpecItem(spec, [](std::string_view k, std::string_view v, int uses) { set(k, v, uses); });
}

}  // namespace plat::knob
