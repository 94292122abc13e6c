/*
 * Keeps a bounded history of capture streams in one deque, guarded by one mutex. created() enters
 * a stream, and later reports find that entry by id and change it; a report for an id that is not
 * in the deque is ignored. Readers get copies made under the lock, so a result stays as it was
 * while the streams go on recording.
 */
#include "platform/capture/recorder.h"

#include <algorithm>

#include "platform/clock/clock.h"

namespace plat::cap {

namespace {
template <typename T>
void pushBounded(std::vector<T>& list, T entry) {
  // The oldest entry goes first: with 512 calls listed, the next one pushes out "create", and
  // called("create") is false from then on.
  if (list.size() >= Recorder::kMaxEntries) list.erase(list.begin());
  list.push_back(std::move(entry));
}
}  // namespace

bool RecordedStream::called(std::string_view text) const {
  return std::any_of(calls.begin(), calls.end(), [&](const RecordedCall& c) { return c.text == text; });
}

// The caller holds mutex_ and drops the pointer before unlocking, since created() may pop the
// entry and clear() removes them all.
RecordedStream* Recorder::find(uint64_t id) {
  for (auto& s : streams_)
    if (s.id == id) return &s;
  return nullptr;
}

std::vector<RecordedStream> Recorder::streams() const {
  std::lock_guard lock(mutex_);
  return {streams_.begin(), streams_.end()};
}

std::optional<RecordedStream> Recorder::stream(uint64_t id) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : streams_)
    if (s.id == id) return s;
  return std::nullopt;
}

std::vector<uint64_t> Recorder::liveStreams() const {
  std::lock_guard lock(mutex_);
  std::vector<uint64_t> ids;
  for (const auto& s : streams_) {
    // released() sets only the flag and leaves the state alone, so a stream released while running
    // still says running here.
    if (!s.released && (s.state == StreamState::starting || s.state == StreamState::running))
      ids.push_back(s.id);
  }
  return ids;
}

void Recorder::clear() {
  std::lock_guard lock(mutex_);
  streams_.clear();
}

void Recorder::created(uint64_t id, uint32_t displayID, const StreamConfiguration& config) {
  const uint64_t now = clock::now();
  std::lock_guard lock(mutex_);
  // The oldest stream goes even if it is still live; its later reports then find nothing.
  if (streams_.size() >= kMaxStreams) streams_.pop_front();
  RecordedStream s;
  s.id = id;
  s.displayID = displayID;
  s.createdTicks = now;
  s.configurations.push_back({now, config});
  s.calls.push_back({now, "create"});
  s.displays.push_back(displayID);
  streams_.push_back(std::move(s));
}

void Recorder::configured(uint64_t id, const StreamConfiguration& config) {
  const uint64_t now = clock::now();
  std::lock_guard lock(mutex_);
  if (auto* s = find(id)) pushBounded(s->configurations, RecordedConfiguration{now, config});
}

void Recorder::refiltered(uint64_t id, uint32_t displayID) {
  std::lock_guard lock(mutex_);
  if (auto* s = find(id)) pushBounded(s->displays, displayID);
}

void Recorder::call(uint64_t id, std::string text) {
  const uint64_t now = clock::now();
  std::lock_guard lock(mutex_);
  if (auto* s = find(id)) pushBounded(s->calls, RecordedCall{now, std::move(text)});
}

void Recorder::state(uint64_t id, StreamState state) {
  std::lock_guard lock(mutex_);
  if (auto* s = find(id)) s->state = state;
}

void Recorder::released(uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto* s = find(id)) s->released = true;
}

Recorder& recorder() {
  // Never destroyed: streams record from their threads up to process exit.
  static auto* instance = new Recorder();
  return *instance;
}

}  // namespace plat::cap
