/*
 * Answers questions about displays and the capture permission by reading the shared desktop file
 * under its lock. Most display queries go through withDisplay, which finds the entry, runs a small
 * lambda on it and returns a copy, so callers hold no pointer into the table. The online list and
 * the permission check go through storeOrNull instead and give a quiet answer when the file cannot
 * be opened. Knobs are looked at before the table, so a forced answer does not depend on what the
 * file holds.
 */
#include "platform/desktop/displays.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/desktop/desk_knobs.h"
#include "platform/desktop/desktop_store.h"
#include "platform/desktop/permission.h"

namespace plat::desk {

using namespace detail;

namespace {

Mode modeOf(const ModeEntry& e) {
  Mode m;
  m.pointWidth = e.pointW;
  m.pointHeight = e.pointH;
  m.pixelWidth = e.pixelW;
  m.pixelHeight = e.pixelH;
  m.refreshHz = e.hz;
  m.ioFlags = e.ioFlags;
  m.usableForGUI = e.gui != 0;
  m.ioModeID = e.ioModeID;
  m.duplicate = e.duplicate != 0;
  return m;
}

// A knob naming one display id, or "all".
bool knobNames(std::string_view knobName, DisplayId id) {
  // The id must match as plain decimal text: "7" names display 7, "07" does not.
  auto v = dknob::take(knobName);
  return v && (*v == "all" || *v == std::to_string(id));
}

template <typename T, typename Fn>
T withDisplay(DisplayId id, T none, Fn fn) {
  // The guard lives until fn has returned, so fn sees one consistent entry. Whatever it returns
  // must be a value, because the entry may change once the lock is gone.
  Guard g;
  DisplayEntry* d = findDisplay(g.file(), id);
  if (d == nullptr) return none;
  return fn(*d);
}

// The store, or null when the desktop file cannot be opened (a directory,
// /dev/null, a file of another layout): the queries below answer "not
// permitted" and "no displays" then, so that a process asking only them
// keeps running. One line on stderr says why, the first time.
Store* storeOrNull() {
  Error e;
  Store* s = Store::tryGet(&e);
  if (s == nullptr) {
    // The flag is shared by all callers in the process, so whichever query fails first prints the
    // line and later ones stay silent.
    static std::once_flag said;
    std::call_once(said, [&] {
      std::fprintf(stderr, "plat.desktop: %s; capture not permitted, no displays\n", e.text.c_str());
    });
  }
  return s;
}

}  // namespace

OnlineList onlineDisplays(uint32_t max) {
  OnlineList out;
  if (auto v = dknob::take("desk.online"); v && *v == "fail") {
    out.status = kErrIllegalArgument;
    return out;
  }
  // The sequence number comes first in each pair, so the sort gives stored order even when a
  // display sits in a reused, earlier slot.
  std::vector<std::pair<uint64_t, DisplayId>> online;
  Store* store = storeOrNull();
  if (store == nullptr) return out;
  {
    Guard g(*store);
    for (auto& d : g->displays)
      if (d.id != 0 && d.online) online.emplace_back(d.seq, d.id);
  }
  std::sort(online.begin(), online.end());
  for (auto& [seq, id] : online) {
    if (out.ids.size() >= max) break;
    out.ids.push_back(id);
  }
  // Counts what was returned, not what is on line: with three displays and max 2 it is 2.
  out.count = static_cast<uint32_t>(out.ids.size());
  return out;
}

DisplayId mainDisplay() {
  Guard g;
  return mainDisplayLocked(g.file());
}

Rect bounds(DisplayId id) {
  return withDisplay(id, Rect{}, [](DisplayEntry& d) {
    // A negative index means no current mode; it must be tested before modes is indexed.
    if (d.current < 0) return Rect{};
    return Rect{{d.originX, d.originY}, {double(d.modes[d.current].pointW), double(d.modes[d.current].pointH)}};
  });
}

uint32_t pixelsWide(DisplayId id) {
  // With 1920 points drawn as 3840 pixels this gives 1920.
  return withDisplay(id, 0u, [](DisplayEntry& d) { return d.current < 0 ? 0u : d.modes[d.current].pointW; });
}

uint32_t pixelsHigh(DisplayId id) {
  return withDisplay(id, 0u, [](DisplayEntry& d) { return d.current < 0 ? 0u : d.modes[d.current].pointH; });
}

uint32_t vendorNumber(DisplayId id) {
  return withDisplay(id, 0u, [](DisplayEntry& d) { return d.vendor; });
}
uint32_t modelNumber(DisplayId id) {
  return withDisplay(id, 0u, [](DisplayEntry& d) { return d.product; });
}
uint32_t serialNumber(DisplayId id) {
  return withDisplay(id, 0u, [](DisplayEntry& d) { return d.serial; });
}
std::string displayName(DisplayId id) {
  return withDisplay(id, std::string(), [](DisplayEntry& d) { return fieldText(d.name); });
}

bool isOnline(DisplayId id) {
  return withDisplay(id, false, [](DisplayEntry& d) { return d.online != 0; });
}
bool isActive(DisplayId id) {
  // An active flag left on an off-line display does not count.
  return withDisplay(id, false, [](DisplayEntry& d) { return d.online != 0 && d.active != 0; });
}
bool isAsleep(DisplayId id) {
  return withDisplay(id, false, [](DisplayEntry& d) { return d.asleep != 0; });
}
bool isBuiltin(DisplayId id) {
  return withDisplay(id, false, [](DisplayEntry& d) { return d.builtin != 0; });
}
bool isVirtual(DisplayId id) {
  return withDisplay(id, false, [](DisplayEntry& d) { return d.isVirtual != 0; });
}
DisplayId mirrorOf(DisplayId id) {
  return withDisplay(id, DisplayId{0}, [](DisplayEntry& d) { return d.mirrorOf; });
}

std::optional<Mode> currentMode(DisplayId id) {
  if (knobNames("desk.mode.none", id)) return std::nullopt;
  return withDisplay(id, std::optional<Mode>(), [](DisplayEntry& d) -> std::optional<Mode> {
    if (!d.online || d.current < 0) return std::nullopt;
    return modeOf(d.modes[d.current]);
  });
}

std::optional<std::vector<Mode>> allModes(DisplayId id, bool withDuplicates) {
  if (knobNames("desk.modes.unreadable", id)) return std::nullopt;
  using Out = std::optional<std::vector<Mode>>;
  return withDisplay(id, Out(), [&](DisplayEntry& d) -> Out {
    // A known display without modes gives an empty list, which differs from the nullopt of an
    // unknown one.
    std::vector<Mode> out;
    for (uint32_t i = 0; i < d.modeCount; ++i)
      if (withDuplicates || !d.modes[i].duplicate) out.push_back(modeOf(d.modes[i]));
    return out;
  });
}

uint64_t RefreshGrid::nextAfter(uint64_t ticks) const {
  if (periodTicks == 0) return ticks + 1;
  if (ticks < epochTicks) return epochTicks;
  // The division rounds down and the + 1 makes the result strictly later. With epoch 100 and
  // period 10, both 120 and 125 give k = 3 and so 130; a tick of 99 was already answered with the
  // epoch, which also keeps the unsigned subtraction from wrapping.
  uint64_t k = (ticks - epochTicks) / periodTicks + 1;
  return epochTicks + k * periodTicks;
}

std::optional<RefreshGrid> refreshGrid(DisplayId id) {
  return withDisplay(id, std::optional<RefreshGrid>(), [](DisplayEntry& d) -> std::optional<RefreshGrid> {
    RefreshGrid g;
    g.epochTicks = d.gridEpoch;
    g.periodTicks = d.gridPeriod;
    g.hz = d.current >= 0 ? d.modes[d.current].hz : 0;
    return g;
  });
}

bool capturePermitted() {
  Store* store = storeOrNull();
  if (store == nullptr) return false;
  Guard g(*store);
  return g->permitted != 0;
}

bool requestCapturePermission() {
  bool grants = dknob::enabled("desk.permission.requestGrants");
  Guard g;
  // The file is touched only when the state really changes; a repeated request just reads it.
  if (grants && !g->permitted) {
    g->permitted = 1;
    g.touch();
  }
  return g->permitted != 0;
}

void setCapturePermitted(bool permitted) {
  Guard g;
  g->permitted = permitted ? 1 : 0;
  g.touch();
}

}  // namespace plat::desk
