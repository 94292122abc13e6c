#pragma once

// A counting semaphore with timed waits on CLOCK_MONOTONIC. Copies share one
// count, so a block may keep it alive after a timed-out waiter has gone.

#include <cstdint>
#include <memory>

namespace plat::rt {

class Semaphore {
 public:
  explicit Semaphore(int64_t initial = 0);

  void signal() const;
  void wait() const;
  // False when the timeout passed first (the count is then unchanged).
  bool wait(double seconds) const;

  int64_t value() const;  // for tests

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace plat::rt
