/*
 * Keeps power assertions and user-activity declarations in the shared desktop file. An assertion
 * takes a table slot when created and is only stamped when released, so it can still be listed
 * until its slot is needed again. Each change is made under the desktop lock and ends with a
 * touch; the knobs can make a call fail before the lock is taken.
 */
#include "platform/desktop/power.h"

#include <charconv>

#include "platform/desktop/desk_knobs.h"
#include "platform/desktop/desktop_store.h"
#include "platform/desktop/reconfigure.h"

namespace plat::desk {

using namespace detail;

namespace {

std::optional<Status> knobStatus(std::string_view name) {
  auto v = dknob::take(name);
  if (!v) return std::nullopt;
  // Stays the answer when the knob's text is not a number. A value of 0 parses as 0, which the
  // callers treat as no failure.
  int32_t code = kErrFailure;
  std::from_chars(v->data(), v->data() + v->size(), code);
  return code;
}

AssertionRecord recordOf(const AssertionEntry& a) {
  return AssertionRecord{a.id, a.owner.pid, fieldText(a.type), fieldText(a.reason), a.level, a.createdTicks,
                         a.releasedTicks};
}

}  // namespace

AssertionResult createAssertion(std::string_view type, uint32_t level, std::string_view reason) {
  AssertionResult out;
  if (auto code = knobStatus("desk.power.create"); code && *code != 0) {
    out.status = *code;
    return out;
  }
  Guard g;
  auto& f = g.file();
  // A free slot, else the oldest released record makes room.
  AssertionEntry* slot = nullptr;
  for (auto& a : f.assertions) {
    if (a.id == 0) {
      slot = &a;
      break;
    }
    // With no free slot, records released at ticks 50 and 30 lose the one from 30. Held records
    // are never evicted, so a table full of them makes the call fail.
    if (a.releasedTicks != 0 && (slot == nullptr || a.releasedTicks < slot->releasedTicks)) slot = &a;
  }
  if (slot == nullptr) {
    out.status = kErrPowerBadArgument;
    return out;
  }
  *slot = AssertionEntry{};
  // Id 0 marks a free slot, so the counter skips it, at the start and after wrapping.
  if (f.nextAssertionId == 0) f.nextAssertionId = 1;
  slot->id = f.nextAssertionId++;
  slot->owner = selfOwner();
  slot->level = level;
  copyText(slot->type, type);
  copyText(slot->reason, reason);
  slot->createdTicks = g.now();
  g.touch();
  out.id = slot->id;
  return out;
}

Status releaseAssertion(uint32_t id) {
  if (auto code = knobStatus("desk.power.release"); code && *code != 0) return *code;
  Guard g;
  for (auto& a : g->assertions) {
    // Without the test for 0, a free slot would match id 0.
    if (a.id == id && id != 0) {
      // A second release gets the same answer as an unknown id and keeps the first release time.
      if (a.releasedTicks != 0) return kErrPowerNotFound;
      a.releasedTicks = g.now();
      g.touch();
      return kStatusOK;
    }
  }
  return kErrPowerNotFound;
}

Status declareUserActivity(std::string_view name, uint32_t type, uint32_t& id) {
  (void)type;
  if (auto code = knobStatus("desk.power.activity"); code && *code != 0) return *code;
  Guard g;
  auto& f = g.file();
  // A non-zero id is kept as the caller passed it.
  if (id == 0) {
    if (f.nextActivityId == 0) f.nextActivityId = 1;
    id = f.nextActivityId++;
  }
  ++f.activityCount;
  f.activityTicks = g.now();
  copyText(f.activityName, name);
  for (auto& d : f.displays) {
    if (d.id != 0 && d.asleep) {
      d.asleep = 0;
      g.displayEvent(d.id, kReconfigureAsleep);
    }
  }
  g.touch();
  return kStatusOK;
}

std::vector<AssertionRecord> assertions() {
  std::vector<AssertionRecord> out;
  {
    Guard g;
    for (auto& a : g->assertions)
      if (a.id != 0) out.push_back(recordOf(a));
  }
  // Slots are reused, so table order is not age order; ids are handed out in rising order.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.id < b.id; });
  return out;
}

UserActivity userActivity() {
  Guard g;
  return UserActivity{g->activityCount, g->activityTicks, fieldText(g->activityName)};
}

}  // namespace plat::desk
