#pragma once

// Booleans shared between queues, each behind its own lock. The lock is held
// only around one read or one write and no other lock is taken under it, so
// these never take part in a lock-order cycle.

#include <mutex>

namespace pelio {

// A stop or state flag with explicit operations. `l_` guards `v_`.
class Flag {
 public:
  Flag() = default;
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  bool isSet() const {
    std::lock_guard g(l_);
    return v_;
  }
  void set() {
    std::lock_guard g(l_);
    v_ = true;
  }
  void reset() {
    std::lock_guard g(l_);
    v_ = false;
  }

 private:
  mutable std::mutex l_;
  bool v_ = false;
};

// A Boolean property. `lock_` guards `v_`. A read-modify-write (a toggle)
// takes the lock twice and is not one atomic step.
class ManagedFlag {
 public:
  ManagedFlag() = default;
  ManagedFlag(const ManagedFlag&) = delete;
  ManagedFlag& operator=(const ManagedFlag&) = delete;

  bool value() const {
    std::lock_guard g(lock_);
    return v_;
  }
  void setValue(bool v) {
    std::lock_guard g(lock_);
    v_ = v;
  }

 private:
  mutable std::mutex lock_;
  bool v_ = false;
};

}  // namespace pelio
