#pragma once

// A liveness mark: the host tick count of the latest sign of life. The link
// marks it when a frame went out completely, the pipeline when a sample
// arrives, the session after a capture start; watchdogs ask whether it is
// stale.
//
//   auto progress = std::make_shared<SessionProgress>();
//   progress->mark();
//   if (progress->stale(15)) { ... }
//
// Threads: any; `lock_` guards `last_`. Shared by std::shared_ptr.

#include <cstdint>
#include <mutex>

#include "agent/time_base.h"

namespace pelio {

class SessionProgress {
 public:
  SessionProgress();  // marked now
  SessionProgress(const SessionProgress&) = delete;
  SessionProgress& operator=(const SessionProgress&) = delete;

  void mark(uint64_t at = now());
  // True when `at` is not before the mark and at least `seconds` after it;
  // a mark later than `at` never counts as stale.
  bool stale(double seconds, uint64_t at = now()) const;
  uint64_t last() const;

 private:
  mutable std::mutex lock_;
  uint64_t last_;  // guarded by lock_
};

}  // namespace pelio
