/*
 * Collects origin and mode changes in a Config and applies them to the shared desktop in a single
 * hold of its lock. The configure calls check the display, and for modes the mode as well, but
 * write only to the Config; completeConfig looks everything up again, because a display may have
 * gone in between. For app-only changes it also fills undo records in the shared file. A Config
 * works once: after completion or cancelling, further configure and complete calls give
 * kErrInvalidOperation.
 */
#include "platform/desktop/config_transaction.h"

#include <charconv>
#include <string>

#include "platform/clock/clock.h"
#include "platform/desktop/desk_knobs.h"
#include "platform/desktop/desktop_store.h"
#include "platform/desktop/reconfigure.h"

namespace plat::desk {

using namespace detail;

namespace {

// nullopt means the knob is not set. "1004" gives 1004, text that doesn't start with a number
// gives kErrFailure, and "0" gives 0, which the callers treat as no failure.
std::optional<Status> knobStatus(const std::string& name) {
  auto v = dknob::take(name);
  if (!v) return std::nullopt;
  int32_t code = kErrFailure;
  auto r = std::from_chars(v->data(), v->data() + v->size(), code);
  if (r.ec != std::errc()) code = kErrFailure;
  return code;
}

// One undo record per process and display: the oldest values before this
// process's app-only changes, and what it set last. A record is freed when
// its process's changes are undone or its display goes (dropDisplayLocked);
// with the table full the change stands without one.
UndoEntry* undoFor(DesktopFile& f, const Owner& me, uint32_t display, const DisplayEntry& d) {
  UndoEntry* freeSlot = nullptr;
  for (auto& u : f.undo) {
    // The start time is compared too, since a pid can be reused. A record found here is returned
    // unchanged, so moving x from 0 to 100 and then to 200 keeps oldX at 0.
    if (u.owner.pid == me.pid && u.owner.startTime == me.startTime && u.display == display) return &u;
    // The free slot is only remembered: a matching record may still follow, and a second one would
    // hold later values as the old ones.
    if (u.owner.pid == 0 && freeSlot == nullptr) freeSlot = &u;
  }
  if (freeSlot == nullptr) return nullptr;
  *freeSlot = UndoEntry{};
  freeSlot->owner = me;
  freeSlot->display = display;
  freeSlot->oldX = d.originX;
  freeSlot->oldY = d.originY;
  freeSlot->oldModeID = d.current >= 0 ? d.modes[d.current].ioModeID : 0;
  return freeSlot;
}

}  // namespace

BeginConfigResult beginConfig() {
  BeginConfigResult out;
  if (auto code = knobStatus("desk.cfg.begin"); code && *code != 0) {
    out.status = *code;
    return out;
  }
  Store::get();  // a transaction needs the desktop
  out.cfg = std::make_unique<Config>();
  return out;
}

Status configureOrigin(Config& cfg, DisplayId id, int32_t x, int32_t y) {
  if (!cfg.open_) return kErrInvalidOperation;
  if (auto code = knobStatus("desk.cfg.origin." + std::to_string(id)); code && *code != 0) return *code;
  {
    Guard g;
    if (findDisplay(g.file(), id) == nullptr) return kErrIllegalArgument;
  }
  // Appended, not replaced: with two entries for one display, the later one wins on completion.
  cfg.origins_.push_back({id, x, y});
  return kStatusOK;
}

Status configureMode(Config& cfg, DisplayId id, const Mode& mode) {
  if (!cfg.open_) return kErrInvalidOperation;
  Guard g;
  DisplayEntry* d = findDisplay(g.file(), id);
  if (d == nullptr) return kErrIllegalArgument;
  for (uint32_t i = 0; i < d->modeCount; ++i) {
    const auto& m = d->modes[i];
    // The id alone is not enough; both sizes must match as well.
    if (m.ioModeID == mode.ioModeID && m.pixelW == mode.pixelWidth && m.pixelH == mode.pixelHeight &&
        m.pointW == mode.pointWidth && m.pointH == mode.pointHeight) {
      cfg.modes_.push_back({id, mode.ioModeID});
      return kStatusOK;
    }
  }
  return kErrIllegalArgument;
}

void cancelConfig(Config& cfg) {
  cfg.open_ = false;
  cfg.origins_.clear();
  cfg.modes_.clear();
}

Status completeConfig(Config& cfg, ConfigScope scope) {
  if (!cfg.open_) return kErrInvalidOperation;
  // Knobs first: reading one takes the desktop lock, and a hang must never
  // happen under it.
  if (auto v = dknob::peek("desk.cfg.complete"); v && dknob::isHang(*v)) {
    dknob::take("desk.cfg.complete");
    dknob::hangIfAsked("desk.cfg.complete", *v);
  } else if (auto code = knobStatus("desk.cfg.complete"); code && *code != 0) {
    cancelConfig(cfg);
    return *code;
  }
  bool originIgnored = dknob::enabled("desk.cfg.originIgnored");
  std::optional<std::string> takeAfter = dknob::take("desk.mode.takeAfterMs");
  bool never = takeAfter && *takeAfter == "never";
  int64_t delayMs = 0;
  if (takeAfter && !never) std::from_chars(takeAfter->data(), takeAfter->data() + takeAfter->size(), delayMs);
  Owner me = selfOwner();
  bool appOnly = scope == ConfigScope::appOnly;

  Guard g;
  auto& f = g.file();
  // Read before any origin changes, since keepMainAtOrigin needs the main display as it was.
  uint32_t previousMain = mainDisplayLocked(f);
  if (!originIgnored) {
    for (const auto& o : cfg.origins_) {
      DisplayEntry* d = findDisplay(f, o.id);
      if (d == nullptr) continue;
      if (d->originX == o.x && d->originY == o.y) continue;
      if (appOnly) {
        // Must come before the origin is written, because undoFor copies the old values from the
        // entry.
        if (UndoEntry* u = undoFor(f, me, o.id, *d)) {
          u->hasOrigin = 1;
          u->newX = o.x;
          u->newY = o.y;
        }
      }
      d->originX = o.x;
      d->originY = o.y;
      g.displayEvent(o.id, kReconfigureMoved);
    }
  }
  for (const auto& m : cfg.modes_) {
    DisplayEntry* d = findDisplay(f, m.id);
    if (d == nullptr) continue;
    int32_t index = -1;
    for (uint32_t i = 0; i < d->modeCount; ++i)
      if (d->modes[i].ioModeID == m.ioModeID) index = static_cast<int32_t>(i);
    if (index < 0) continue;
    if (appOnly) {
      if (UndoEntry* u = undoFor(f, me, m.id, *d)) {
        u->hasMode = 1;
        u->newModeID = m.ioModeID;
      }
    }
    if (never) continue;
    if (delayMs > 0) {
      d->pending = index;
      d->pendingTick = g.now() + clock::nsToTicks(static_cast<uint64_t>(delayMs) * 1'000'000);
      g.touch();
      continue;
    }
    // An immediate change drops a delayed one still waiting, which would otherwise replace it
    // later.
    d->pending = -1;
    d->pendingTick = 0;
    if (d->current != index) {
      d->current = index;
      ++d->modeChanges;
      setGridFor(*d, g.now());
    }
    // Selecting the current mode again still counts as a mode change.
    g.displayEvent(m.id, kReconfigureMode);
  }
  // Runs once all origins are set, so two displays swapping places cause no shift halfway.
  keepMainAtOrigin(g, previousMain);
  g.touch();
  cfg.open_ = false;
  return kStatusOK;
}

}  // namespace plat::desk
