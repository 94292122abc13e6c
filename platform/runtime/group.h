#pragma once

// A group of outstanding work: enter() before, leave() after each item;
// wait() blocks until the count is 0; notify() posts a block when it is.
// Copies share one group. Thread-safe.

#include <memory>

#include "platform/runtime/queue.h"

namespace plat::rt {

class Group {
 public:
  Group();

  void enter() const;
  // Leaving more often than entering aborts.
  void leave() const;

  // Runs fn on queue inside the group (enter, async, leave).
  void async(const Queue& queue, Block fn) const;

  void wait() const;
  // False when the timeout passed first.
  bool wait(double seconds) const;

  // Posts fn onto queue once the count is 0 (at once if it is 0 now).
  void notify(const Queue& queue, Block fn) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace plat::rt
