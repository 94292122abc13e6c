/*
 * Keeps an in-memory history of activity begins and ends beside a list of those still open, both
 * behind one mutex. A begin is appended to both lists; an end finds its begin in the open list by
 * token, takes it out and adds an event to the history. Thread details are gathered before the
 * lock is taken.
 */
#include "platform/runtime/activity.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/runtime/main_loop.h"
#include "platform/runtime/queue.h"

namespace plat::rt {
namespace {

// mutex guards every field. Never destroyed: activities may end during exit.
struct Recorder {
  std::mutex mutex;
  std::vector<ActivityEvent> events;
  std::vector<ActivityEvent> active;
  // Starts at 1 because a token id of 0 means no activity.
  uint64_t nextToken = 1;
  uint64_t nextSequence = 1;
};

Recorder& recorder() {
  static auto* r = new Recorder;
  return *r;
}

ActivityEvent callerEvent(ActivityEvent::Kind kind) {
  ActivityEvent e;
  e.kind = kind;
  e.tid = static_cast<int>(syscall(SYS_gettid));
  e.onMain = isMainThread();
  e.queueLabel = currentQueueLabel();
  return e;
}

}  // namespace

ActivityToken beginActivity(uint64_t options, std::string reason) {
  ActivityEvent e = callerEvent(ActivityEvent::Kind::begin);
  e.options = options;
  e.reason = std::move(reason);
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  e.token = r.nextToken++;
  // Numbered under the same lock as the append, so history order and sequence agree: begin, begin,
  // end gives 1, 2, 3.
  e.sequence = r.nextSequence++;
  r.events.push_back(e);
  r.active.push_back(e);
  return ActivityToken{e.token};
}

void endActivity(ActivityToken token) {
  if (!token) return;
  ActivityEvent e = callerEvent(ActivityEvent::Kind::end);
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  auto it = std::find_if(r.active.begin(), r.active.end(),
                         [&](const ActivityEvent& a) { return a.token == token.id; });
  // Leaving before a sequence number is drawn keeps the numbering free of gaps.
  if (it == r.active.end()) return;
  e.token = token.id;
  e.options = it->options;
  e.reason = it->reason;
  e.sequence = r.nextSequence++;
  r.active.erase(it);
  r.events.push_back(std::move(e));
}

std::vector<ActivityEvent> activityEvents() {
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  return r.events;
}

std::vector<ActivityEvent> activeActivities() {
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  return r.active;
}

void clearActivityEvents() {
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  // Open activities and both counters stay, so an activity begun before the clear can still record
  // its end.
  r.events.clear();
}

}  // namespace plat::rt
