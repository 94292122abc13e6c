#pragma once

// Internal to the runtime: what every queue kind implements, and the
// per-thread record of which queues the running code holds.
//
// "Held" queues are the serial queues (and the main queue) whose block is on
// the logical call stack of the running code: the block this thread runs,
// plus, for a block submitted with sync, everything its waiting caller held.
// sync onto a held queue can never complete, so it aborts instead.

#include <string>
#include <vector>

#include "platform/runtime/queue.h"

namespace plat::rt {

class Queue::Impl {
 public:
  Impl(std::string label, Qos qos) : label_(std::move(label)), qos_(qos) {}
  virtual ~Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  virtual void async(Block fn) = 0;
  virtual void sync(Block fn) = 0;
  virtual bool isCurrent() const = 0;
  virtual size_t pendingCount() const = 0;

  const std::string& label() const { return label_; }
  Qos qos() const { return qos_; }

 private:
  const std::string label_;
  const Qos qos_;
};

using HeldQueues = std::vector<const Queue::Impl*>;

// What the calling thread holds now (the main queue included on the main
// thread).
HeldQueues heldNow();
bool holds(const Queue::Impl* queue);

// Sets the calling thread's held queues for one block and restores the
// previous ones afterwards.
class HeldScope {
 public:
  explicit HeldScope(HeldQueues held);
  // The current ones plus `queue`.
  explicit HeldScope(const Queue::Impl* queue);
  ~HeldScope();
  HeldScope(const HeldScope&) = delete;
  HeldScope& operator=(const HeldScope&) = delete;

 private:
  HeldQueues saved_;
};

// The label of the innermost held queue, or nullptr.
const std::string* innermostHeldLabel();

[[noreturn]] void abortWithMessage(const std::string& message);

}  // namespace plat::rt
