/*
 * Keeps one tick count under a mutex.
 */
#include "stream/session_progress.h"

namespace pelio {

SessionProgress::SessionProgress() : last_(now()) {}

void SessionProgress::mark(uint64_t at) {
  std::lock_guard g(lock_);
  last_ = at;
}

bool SessionProgress::stale(double seconds, uint64_t at) const {
  uint64_t last = this->last();
  // Another thread may mark after `at` was taken; testing the order first prevents unsigned wrap.
  return at >= last && at - last >= secondsToTicks(seconds);
}

uint64_t SessionProgress::last() const {
  std::lock_guard g(lock_);
  return last_;
}

}  // namespace pelio
