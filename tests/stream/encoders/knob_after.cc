/*
 * Answers knob lookups from a store that can hide a value for its first consuming reads.
 * setKnobAfter() goes through installedStore(), which registers the store on first use, so the
 * platform's knob calls then land in the same entries. One mutex covers the map, and an atomic
 * copy of its size lets mayHaveAny() answer without taking the lock.
 */
#include "tests/stream/encoders/knob_after.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "platform/core/knob.h"

namespace pelio::test {

namespace {

// The platform's store semantics (value, remaining uses), plus a number of
// consuming reads to answer "absent" first. `mutex_` guards `entries_`.
class SkippingStore final : public plat::knob::Store {
 public:
  void set(std::string_view name, std::string_view value, int uses) override {
    std::lock_guard lock(mutex_);
    entries_[std::string(name)] = Entry{std::string(value), uses, 0};
    count_.store(entries_.size(), std::memory_order_release);
  }
  void setSkipping(std::string_view name, std::string_view value, int skipped) {
    std::lock_guard lock(mutex_);
    entries_[std::string(name)] = Entry{std::string(value), -1, skipped};
    count_.store(entries_.size(), std::memory_order_release);
  }
  void clear(std::string_view name) override {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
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
    Entry& e = it->second;
    if (e.skipped > 0) {
      // A read that does not consume leaves the skip count alone. With 1 left, a consuming read
      // answers absent and lowers it to 0, and the next read gets the value.
      if (consume) --e.skipped;
      return std::nullopt;
    }
    std::string value = e.value;
    // A count of -1 never runs down, since only positive counts are lowered. At 1 this read
    // reaches 0 and erases the entry, so the value has to be copied out first.
    if (consume && e.uses > 0 && --e.uses == 0) {
      entries_.erase(it);
      count_.store(entries_.size(), std::memory_order_release);
    }
    return value;
  }
  bool mayHaveAny() const override { return count_.load(std::memory_order_acquire) != 0; }
  std::vector<std::pair<std::string, std::string>> list() override {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, e] : entries_) out.emplace_back(k, e.value);
    return out;
  }

 private:
  struct Entry {
    std::string value;
    int uses = -1;
    int skipped = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::atomic<size_t> count_{0};
};

SkippingStore& installedStore() {
  // Lives to the end of the process, as the registry requires of a store.
  static SkippingStore store;
  // The initializer of a local static runs once even if several threads arrive together, so the
  // store is installed a single time.
  static const bool installed = [] {
    plat::knob::installStore(&store);
    return true;
  }();
  (void)installed;
  return store;
}

}  // namespace

void setKnobAfter(std::string_view name, std::string_view value, int skippedReads) {
  installedStore().setSkipping(name, value, skippedReads);
}

}  // namespace pelio::test
