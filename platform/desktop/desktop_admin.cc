/*
 * Edits the shared desktop's displays, windows and session directly, without a transaction or undo
 * record, and reports its state as a value tree or a PNG. Most display edits go through
 * withDisplay, which finds the entry under the desktop lock; the edit then records a display event
 * or touches the desktop. Edits that may change which display is main read the main display first
 * and pass it to keepMainAtOrigin afterwards. Painting windows, clearing knobs and writing the PNG
 * happen after the lock block has ended.
 */
#include "platform/desktop/desktop_admin.h"

#include <algorithm>

#include "platform/clock/clock.h"
#include "platform/core/knob.h"
#include "platform/desktop/compose.h"
#include "platform/desktop/cursor.h"
#include "platform/desktop/desktop_store.h"
#include "platform/desktop/power.h"
#include "platform/desktop/session.h"
#include "platform/desktop/reconfigure.h"
#include "platform/desktop/surface_arena.h"

namespace plat::desk::admin {

using namespace detail;

// Declared here and not in a header, so a change to its parameters has to be made in both places.
std::optional<Error> writePNGFile(const std::string& path, const uint8_t* bgra, size_t bytesPerRow, uint32_t width,
                                  uint32_t height);  // png_file.cc

namespace {

// Widened to 64 bits before multiplying: 5000 ms is 5,000,000,000 ns, more than 32 bits hold.
uint64_t msToTicks(uint32_t ms) { return clock::nsToTicks(uint64_t{ms} * 1'000'000); }

// Copies what is needed to make the display again. The id, the owner and the virtual flag are not
// part of it; replugDisplay carries the last two over itself. Modes keep their order, so
// currentIndex still points at the same one.
DisplaySpec specOf(const DisplayEntry& d) {
  DisplaySpec s;
  s.name = fieldText(d.name);
  s.builtin = d.builtin != 0;
  s.vendor = d.vendor;
  s.product = d.product;
  s.serial = d.serial;
  s.origin = Point{d.originX, d.originY};
  for (uint32_t i = 0; i < d.modeCount; ++i) {
    const auto& m = d.modes[i];
    s.modes.push_back(Mode{m.pointW, m.pointH, m.pixelW, m.pixelH, m.hz, m.ioFlags, m.gui != 0, m.ioModeID,
                           m.duplicate != 0});
  }
  s.currentIndex = d.current;
  s.asleep = d.asleep != 0;
  s.wallpaperBGRA = d.wallpaper;
  return s;
}

// Runs fn with the lock held and passes its result on; false also when the display is unknown. The
// entry lies in the shared table, so fn must not keep a reference to it beyond the call.
template <typename Fn>
bool withDisplay(DisplayId id, Fn fn) {
  Guard g;
  DisplayEntry* d = findDisplay(g.file(), id);
  if (d == nullptr) return false;
  return fn(g, *d);
}

Value modeValue(const ModeEntry& m) {
  return Value(Dict{{"w", Value(int64_t{m.pointW})},
                    {"h", Value(int64_t{m.pointH})},
                    {"pw", Value(int64_t{m.pixelW})},
                    {"ph", Value(int64_t{m.pixelH})},
                    {"hz", Value(m.hz)},
                    {"flags", Value(int64_t{m.ioFlags})},
                    {"gui", Value(m.gui != 0)},
                    {"id", Value(int64_t{m.ioModeID})},
                    {"duplicate", Value(m.duplicate != 0)}});
}

}  // namespace

// 0 means that no display was added.
DisplayId addDisplay(const DisplaySpec& spec) {
  Guard g;
  DisplayEntry* d = addDisplayLocked(&g, g.file(), spec, g.now());
  if (d == nullptr) return 0;
  return d->id;
}

bool removeDisplay(DisplayId id, uint32_t delayMs) {
  return withDisplay(id, [&](Guard& g, DisplayEntry& d) {
    if (delayMs == 0) {
      removeDisplayLocked(g, d);
    } else {
      // Only the due time is stored and the call returns at once; the display goes when a process
      // takes the lock after that time.
      d.removeTick = g.now() + msToTicks(delayMs);
      g.touch();
    }
    return true;
  });
}

DisplayId replugDisplay(DisplayId id) {
  Guard g;
  DisplayEntry* d = findDisplay(g.file(), id);
  if (d == nullptr) return 0;
  // Everything needed later is copied out now, because the entry d points to is given up by
  // dropDisplayLocked.
  DisplaySpec spec = specOf(*d);
  bool isVirtual = d->isVirtual != 0;
  Owner owner = d->owner;
  uint64_t delay = d->removeDelayTicks;
  // Its windows come back with it, as they do when a cable is plugged back
  // in. They are remembered by number: removal rewrites the window table.
  std::vector<WindowNumber> onIt;
  for (auto& w : g->windows)
    if (w.number != 0 && w.display == id) onIt.push_back(w.number);
  // Out and back in under one lock: the others are not shifted around the
  // gap, so the replugged display takes its old place (and main role) back.
  uint32_t previousMain = mainDisplayLocked(g.file());
  dropDisplayLocked(g, *d);
  DisplayEntry* n = addDisplayLocked(&g, g.file(), spec, g.now());
  if (n == nullptr) return 0;
  // The new entry may have another id, so each window is pointed at it. Windows are looked up
  // again by number, and one that no longer exists is skipped. Callers must go on with the
  // returned id, not the one they passed in.
  for (auto number : onIt)
    if (auto* w = findWindow(g.file(), number)) w->display = n->id;
  n->isVirtual = isVirtual ? 1 : 0;
  n->owner = owner;
  n->removeDelayTicks = delay;
  keepMainAtOrigin(g, previousMain);
  return n->id;
}

bool setAsleep(DisplayId id, bool asleep) {
  return withDisplay(id, [&](Guard& g, DisplayEntry& d) {
    // Setting the state it already has succeeds without an event.
    if ((d.asleep != 0) != asleep) {
      d.asleep = asleep ? 1 : 0;
      g.displayEvent(id, kReconfigureAsleep);
    }
    return true;
  });
}

bool setCurrentMode(DisplayId id, int32_t ioModeID, uint32_t delayMs) {
  return withDisplay(id, [&](Guard& g, DisplayEntry& d) {
    for (uint32_t i = 0; i < d.modeCount; ++i) {
      if (d.modes[i].ioModeID != ioModeID) continue;
      if (delayMs > 0) {
        // pending holds an index into modes, not an ioModeID; the current mode stays in use until
        // pendingTick is due.
        d.pending = int32_t(i);
        d.pendingTick = g.now() + msToTicks(delayMs);
        g.touch();
        return true;
      }
      d.current = int32_t(i);
      // Counted even when this mode is already the current one, unlike in completeConfig, which
      // counts only real switches.
      ++d.modeChanges;
      setGridFor(d, g.now());
      g.displayEvent(id, kReconfigureMode);
      return true;
    }
    return false;
  });
}

bool setActive(DisplayId id, bool active) {
  return withDisplay(id, [&](Guard& g, DisplayEntry& d) {
    // Recorded with a touch only; no display event goes out for this flag.
    d.active = active ? 1 : 0;
    g.touch();
    return true;
  });
}

bool setOnline(DisplayId id, bool online) {
  return withDisplay(id, [&](Guard& g, DisplayEntry& d) {
    // Without this early return, a display that is already online would be announced as added
    // again.
    if ((d.online != 0) == online) return true;
    uint32_t previousMain = mainDisplayLocked(g.file());
    d.online = online ? 1 : 0;
    g.displayEvent(id, online ? kReconfigureAdded : kReconfigureRemoved);
    keepMainAtOrigin(g, previousMain);
    return true;
  });
}

bool setMirror(DisplayId id, DisplayId of) {
  return withDisplay(id, [&](Guard& g, DisplayEntry& d) {
    // 0 ends mirroring. Any other value must name an existing display other than this one.
    if (of != 0 && (of == id || findDisplay(g.file(), of) == nullptr)) return false;
    d.mirrorOf = of;
    g.displayEvent(id, kReconfigureMode);
    return true;
  });
}

bool setOrigin(DisplayId id, Point origin) {
  return withDisplay(id, [&](Guard& g, DisplayEntry& d) {
    // Read before the move. If the only display is moved from (0, 0) to (100, 0), nothing sits at
    // (0, 0) any more, and keepMainAtOrigin shifts it back there.
    uint32_t previousMain = mainDisplayLocked(g.file());
    d.originX = origin.x;
    d.originY = origin.y;
    g.displayEvent(id, kReconfigureMoved);
    keepMainAtOrigin(g, previousMain);
    return true;
  });
}

DisplayId addForeignVirtual(uint32_t vendor, uint32_t product, uint32_t serial, std::optional<uint32_t> vanishAfterMs,
                            std::string_view name) {
  DisplaySpec spec;
  spec.name = std::string(name);
  spec.vendor = vendor;
  spec.product = product;
  spec.serial = serial;
  // Both modes measure 1920 × 1080 pt: the first has 2 px per pt, the second 1 px per pt and is
  // marked as a duplicate.
  spec.modes.push_back(Mode{1920, 1080, 3840, 2160, 60, 3, true, 0, false});
  spec.modes.push_back(Mode{1920, 1080, 1920, 1080, 60, 3, true, 0, true});
  Guard g;
  DisplayEntry* d = addDisplayLocked(&g, g.file(), spec, g.now());
  if (d == nullptr) return 0;
  d->isVirtual = 1;
  d->released = 1;  // nobody holds it: it lingers until it vanishes
  // Without a value no removal time is set, and the display stays until something else removes it,
  // such as terminateVirtual.
  if (vanishAfterMs) d->removeTick = g.now() + msToTicks(*vanishAfterMs);
  return d->id;
}

bool terminateVirtual(DisplayId id) {
  return withDisplay(id, [&](Guard& g, DisplayEntry& d) {
    // Displays that are not virtual are refused here; removeDisplay takes either kind.
    if (!d.isVirtual) return false;
    removeDisplayLocked(g, d);
    return true;
  });
}

// Shifts every display by the same amount and leaves out keepMainAtOrigin on purpose of the
// result: after displace(100, 0) a display from (0, 0) stays at (100, 0).
void displace(double dx, double dy) {
  Guard g;
  for (auto& d : g->displays) {
    if (d.id == 0) continue;
    d.originX += dx;
    d.originY += dy;
    g.displayEvent(d.id, kReconfigureMoved);
  }
}

WindowNumber addWindow(int32_t ownerPID, std::string_view ownerName, DisplayId display, const Rect& boundsPt,
                       int32_t layer, double alpha, bool opaque, uint32_t fillBGRA) {
  WindowSpec spec;
  spec.ownerPID = ownerPID;
  spec.ownerName = ownerName;
  spec.display = display;
  spec.boundsPt = boundsPt;
  spec.layer = layer;
  spec.alpha = alpha;
  spec.opaque = opaque;
  spec.persistent = true;
  WindowNumber n = createWindow(spec);
  // A number of 0 means that no window was made; then nothing is painted and the caller gets the
  // 0.
  if (n != 0) fillAndCommit(n, fillBGRA);
  return n;
}

// The desk:: is needed: the bare name would find this function itself and recurse without end.
void setSession(bool screenLocked, bool onConsole) { desk::setSession(screenLocked, onConsole); }

void releaseKnob(std::string_view name) { knob::clear(name); }

std::optional<Error> reset() {
  std::vector<std::pair<uint32_t, uint32_t>> fills;
  {
    Guard g;
    // The old ids are gathered first, because buildFromConfig rebuilds the table they are read
    // from.
    std::vector<uint32_t> old;
    for (auto& d : g->displays)
      if (d.id != 0) old.push_back(d.id);
    // On an error this returns before any event is recorded, and the knobs stay as they are.
    if (auto err = buildFromConfig(g.file(), g.store().base(), false, g.now(), &fills)) return err;
    // All removals are recorded before the first addition, so an id used both before and after the
    // reset ends up as added.
    for (auto id : old) g.displayEvent(id, kReconfigureRemoved);
    for (auto& d : g->displays)
      if (d.id != 0) g.displayEvent(d.id, kReconfigureAdded);
    g.touch();
  }
  knob::clearAll();
  // The rebuild only collected window numbers and colours; the painting is done here, outside the
  // lock block.
  for (auto [number, argb] : fills) fillAndCommit(number, argb);
  return std::nullopt;
}

// Displays, processes, cursor, permission and session flags come from one hold of the lock and fit
// together. Windows, assertions and knobs are read afterwards, so a window may name a display that
// has changed or gone since.
Value state() {
  Dict out;
  out["path"] = Value(desktopPath());
  Array displays, windowsOut, processes;
  Dict cursor;
  bool permitted, locked, console;
  {
    Guard g;
    auto& f = g.file();
    out["version"] = Value(int64_t{f.version});
    out["generation"] = Value(static_cast<int64_t>(f.generation));
    out["main"] = Value(int64_t{mainDisplayLocked(f)});
    std::vector<const DisplayEntry*> ds;
    for (auto& d : f.displays)
      if (d.id != 0) ds.push_back(&d);
    // Ordered by seq, so the output does not depend on which table slot a display occupies.
    std::sort(ds.begin(), ds.end(), [](auto* a, auto* b) { return a->seq < b->seq; });
    for (auto* d : ds) {
      Dict e;
      e["id"] = Value(int64_t{d->id});
      e["name"] = Value(fieldText(d->name));
      e["vendor"] = Value(int64_t{d->vendor});
      e["model"] = Value(int64_t{d->product});
      e["serial"] = Value(int64_t{d->serial});
      e["online"] = Value(d->online != 0);
      e["active"] = Value(d->active != 0);
      e["asleep"] = Value(d->asleep != 0);
      e["builtin"] = Value(d->builtin != 0);
      e["virtual"] = Value(d->isVirtual != 0);
      e["released"] = Value(d->released != 0);
      e["mirrorOf"] = Value(int64_t{d->mirrorOf});
      e["origin"] = Value(Array{Value(d->originX), Value(d->originY)});
      e["ownerPID"] = Value(int64_t{d->owner.pid});
      // The key is left out when there is no current mode; a negative index must not reach the
      // array.
      if (d->current >= 0) e["current"] = modeValue(d->modes[d->current]);
      Array modes;
      for (uint32_t i = 0; i < d->modeCount; ++i) modes.push_back(modeValue(d->modes[i]));
      e["modes"] = Value(std::move(modes));
      if (d->pending >= 0) e["pendingModeAtTicks"] = Value(static_cast<int64_t>(d->pendingTick));
      if (d->removeTick != 0) e["removeAtTicks"] = Value(static_cast<int64_t>(d->removeTick));
      displays.push_back(Value(std::move(e)));
    }
    for (auto& p : f.processes)
      if (p.pid != 0)
        processes.push_back(Value(Dict{{"pid", Value(int64_t{p.pid})}, {"name", Value(fieldText(p.name))}}));
    const auto& c = f.cursor;
    cursor["seed"] = Value(int64_t{c.seed});
    cursor["position"] = Value(Array{Value(c.x), Value(c.y)});
    cursor["hidden"] = Value(int64_t{c.hideCount});
    cursor["image"] = c.hasImage ? Value(Array{Value(int64_t{c.pxW}), Value(int64_t{c.pxH})}) : Value("arrow");
    cursor["warps"] = Value(int64_t{c.trailCount});
    permitted = f.permitted != 0;
    locked = f.screenLocked != 0;
    console = f.onConsole != 0;
  }
  for (const auto& w : windows(false)) {
    Dict e;
    e["number"] = Value(int64_t{w.number});
    e["ownerPID"] = Value(int64_t{w.ownerPID});
    e["ownerName"] = Value(w.ownerName);
    e["display"] = Value(int64_t{w.display});
    e["bounds"] = rectToDict(w.boundsPt);
    e["layer"] = Value(int64_t{w.layer});
    e["alpha"] = Value(w.alpha);
    e["onScreen"] = Value(w.onScreen);
    e["commits"] = Value(static_cast<int64_t>(w.commitCount));
    windowsOut.push_back(Value(std::move(e)));
  }
  Array assertionsOut;
  for (const auto& a : assertions()) {
    Dict e{{"id", Value(int64_t{a.id})},
           {"pid", Value(int64_t{a.pid})},
           {"type", Value(a.type)},
           {"reason", Value(a.reason)},
           {"level", Value(int64_t{a.level})},
           {"held", Value(a.releasedTicks == 0)}};
    assertionsOut.push_back(Value(std::move(e)));
  }
  Dict knobs;
  for (const auto& [k, v] : knob::list()) knobs[k] = Value(v);
  out["displays"] = Value(std::move(displays));
  out["windows"] = Value(std::move(windowsOut));
  out["processes"] = Value(std::move(processes));
  out["cursor"] = Value(std::move(cursor));
  out["permission"] = Value(permitted);
  out["session"] = Value(Dict{{"locked", Value(locked)}, {"onConsole", Value(console)}});
  out["assertions"] = Value(std::move(assertionsOut));
  out["knobs"] = Value(std::move(knobs));
  return Value(std::move(out));
}

std::optional<Error> writePNG(DisplayId id, const std::string& path, bool withCursor) {
  auto lease = leaseScene(id);
  if (!lease) return Error{"plat.desktop", kErrIllegalArgument, "display " + std::to_string(id) + " shows nothing"};
  uint32_t w = lease->info().mode.pixelWidth, h = lease->info().mode.pixelHeight;
  // Widened before multiplying: 32768 × 32768 × 4 is 2^32, which would wrap to 0 in 32 bits. A
  // picture of 3840 × 2160 px takes 33,177,600 bytes.
  std::vector<uint8_t> pixels(size_t(w) * h * 4);
  // The empty clip paints everything, which the fresh buffer needs, and the target has exactly the
  // mode's pixel size, so nothing is cut off.
  compose(*lease, PixelTarget{pixels.data(), size_t(w) * 4, w, h}, {}, withCursor);
  // The pinned buffers are given back before the slower file writing. info() is gone from here on,
  // which is why the size was copied into w and h.
  lease.reset();
  return writePNGFile(path, pixels.data(), size_t(w) * 4, w, h);
}

}  // namespace plat::desk::admin
