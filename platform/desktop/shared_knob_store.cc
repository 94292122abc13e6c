// The knob registry's store inside the desktop file, so `platctl knob`
// and other processes steer this one. The entry count is read without the
// lock (atomic) so the hot path skips locking while nothing is set.

#include <atomic>
#include <cstring>

#include "platform/core/knob.h"
#include "platform/desktop/desktop_store.h"

namespace plat::desk::detail {

namespace {

// Any thread: every entry lives in the file under the desktop lock (Guard);
// knobCount is also read without it, atomically.
class SharedKnobStore final : public knob::Store {
 public:
  explicit SharedKnobStore(detail::Store& store) : store_(store) {}

  void set(std::string_view name, std::string_view value, int uses) override {
    if (name.empty() || name.size() >= kKnobNameBytes) return;
    Guard g(store_);
    auto& f = g.file();
    KnobEntry* slot = find(f, name);
    if (slot == nullptr) {
      for (auto& k : f.knobs) {
        if (k.name[0] == 0) {
          slot = &k;
          break;
        }
      }
      if (slot == nullptr) return;
      copyText(slot->name, name);
      bumpCount(f, +1);
    }
    copyText(slot->value, value);
    slot->uses = uses;
    g.touch();
  }

  void clear(std::string_view name) override {
    Guard g(store_);
    if (KnobEntry* k = find(g.file(), name)) {
      *k = KnobEntry{};
      bumpCount(g.file(), -1);
      g.touch();
    }
  }

  void clearAll() override {
    Guard g(store_);
    for (auto& k : g.file().knobs) k = KnobEntry{};
    std::atomic_ref<uint32_t>(g.file().knobCount).store(0, std::memory_order_release);
    g.touch();
  }

  std::optional<std::string> read(std::string_view name, bool consume) override {
    Guard g(store_);
    KnobEntry* k = find(g.file(), name);
    if (k == nullptr) return std::nullopt;
    std::string value = fieldText(k->value);
    if (consume && k->uses > 0 && --k->uses == 0) {
      *k = KnobEntry{};
      bumpCount(g.file(), -1);
      g.touch();
    }
    return value;
  }

  bool mayHaveAny() const override {
    return std::atomic_ref<uint32_t>(store_.file().knobCount).load(std::memory_order_acquire) != 0;
  }

  std::vector<std::pair<std::string, std::string>> list() override {
    Guard g(store_);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& k : g.file().knobs)
      if (k.name[0] != 0) out.emplace_back(fieldText(k.name), fieldText(k.value));
    return out;
  }

 private:
  static KnobEntry* find(DesktopFile& f, std::string_view name) {
    for (auto& k : f.knobs)
      if (k.name[0] != 0 && std::string_view(k.name, strnlen(k.name, kKnobNameBytes)) == name) return &k;
    return nullptr;
  }
  static void bumpCount(DesktopFile& f, int delta) {
    std::atomic_ref<uint32_t>(f.knobCount).fetch_add(static_cast<uint32_t>(delta), std::memory_order_acq_rel);
  }
  detail::Store& store_;
};

}  // namespace

bool knobEnabledLocked(Guard& g, std::string_view name) {
  auto& f = g.file();
  if (std::atomic_ref<uint32_t>(f.knobCount).load(std::memory_order_acquire) == 0) return false;
  for (auto& k : f.knobs) {
    if (k.name[0] == 0 || std::string_view(k.name, strnlen(k.name, kKnobNameBytes)) != name) continue;
    bool on = std::string_view(k.value, strnlen(k.value, kKnobValueBytes)) != "0";
    if (k.uses > 0 && --k.uses == 0) {
      k = KnobEntry{};
      std::atomic_ref<uint32_t>(f.knobCount).fetch_sub(1, std::memory_order_acq_rel);
      g.touch();
    }
    return on;
  }
  return false;
}

void installSharedKnobStore(Store& store) {
  // Never destroyed: knobs are read up to exit.
  knob::installStore(new SharedKnobStore(store));
}

}  // namespace plat::desk::detail
