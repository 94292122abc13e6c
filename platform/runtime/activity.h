#pragma once

// Process activities: on this platform only a recorder. begin/end are
// written to an in-process log that tests read (raw options, reason, order,
// thread). Thread-safe: one mutex guards the log.

#include <cstdint>
#include <string>
#include <vector>

namespace plat::rt {

// Option bits of an activity, as the agent's callers combine them.
// User-initiated includes idle system sleep and sudden and automatic
// termination disabled.
inline constexpr uint64_t kActivityUserInitiated = 0x00FFFFFFull;
inline constexpr uint64_t kActivityLatencyCritical = 0xFF00000000ull;
inline constexpr uint64_t kActivityIdleDisplaySleepDisabled = 0x10000000000ull;

struct ActivityToken {
  uint64_t id = 0;  // 0: none
  explicit operator bool() const { return id != 0; }
  friend bool operator==(const ActivityToken&, const ActivityToken&) = default;
};

ActivityToken beginActivity(uint64_t options, std::string reason);
// Ending an unknown, empty or already ended token is recorded as nothing.
void endActivity(ActivityToken token);

struct ActivityEvent {
  enum class Kind { begin, end };
  Kind kind = Kind::begin;
  uint64_t token = 0;
  uint64_t options = 0;  // of the begin (copied into its end)
  std::string reason;    // likewise
  uint64_t sequence = 0;  // order of all events, from 1
  int tid = 0;            // gettid() of the calling thread
  bool onMain = false;
  std::string queueLabel;  // currentQueueLabel() of the caller
};

// Every begin and end so far, in order.
std::vector<ActivityEvent> activityEvents();
// Activities begun and not ended.
std::vector<ActivityEvent> activeActivities();
void clearActivityEvents();

}  // namespace plat::rt
