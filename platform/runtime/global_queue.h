#pragma once

// The global concurrent queues. All classes share one growing thread pool:
// a thread is added whenever every pool thread is busy, because blocking
// work is normal here (exit routine, display retirement, encoder finishes).
// Past a soft cap (64 threads) one line is written to stderr and the pool
// keeps growing. Idle threads leave after a few seconds.

#include "platform/runtime/queue.h"

namespace plat::rt {

// The process-wide queue of that class; labels "global.<qos name>".
Queue globalQueue(Qos qos = Qos::defaultQos);

// Pool figures, for tests.
struct PoolStats {
  size_t threads = 0;
  size_t busy = 0;
  size_t peak = 0;
};
PoolStats globalPoolStats();

// The soft cap above which growth is logged.
constexpr size_t kPoolSoftCap = 64;

}  // namespace plat::rt
