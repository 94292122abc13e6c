/*
 * Creates, configures and releases displays owned by this process, whose shared state is an entry
 * in the desktop file. create adds the entry and registers the termination handler, applySettings
 * fills its mode table and picks the current mode, and the destructor marks it released and
 * removes it now, later or not at all. Each step finds the entry again by id under the lock,
 * because another process may have removed it in between. Knobs are taken before the lock.
 */
#include "platform/desktop/virtual_display.h"

#include <charconv>
#include <cmath>

#include "platform/clock/clock.h"
#include "platform/desktop/desk_knobs.h"
#include "platform/desktop/desktop_store.h"
#include "platform/desktop/reconfigure.h"
#include "platform/desktop/watcher.h"

namespace plat::desk {

using namespace detail;

namespace {

constexpr uint64_t kDefaultRemoveDelayMs = 20;

// A limit of 0 means no limit in that direction. The sizes are 64-bit so that a doubled 32-bit
// width cannot wrap.
bool fits(uint64_t w, uint64_t h, uint32_t maxW, uint32_t maxH) {
  return (maxW == 0 || w <= maxW) && (maxH == 0 || h <= maxH);
}

// The removal delay in ticks (UINT64_MAX = lingers), when the knob is set.
std::optional<uint64_t> removeDelayKnob() {
  auto v = dknob::peek("desk.vd.removeDelayMs");
  if (!v) return std::nullopt;
  if (*v == "never") return UINT64_MAX;
  int64_t ms = 0;
  // Text that doesn't start with a number, or a negative one, counts as no knob at all, so the
  // delay already in force applies.
  if (std::from_chars(v->data(), v->data() + v->size(), ms).ec != std::errc() || ms < 0) return std::nullopt;
  return clock::nsToTicks(static_cast<uint64_t>(ms) * 1'000'000);
}

}  // namespace

bool VirtualDisplayDescriptor::hasSerialNumberSetter() const {
  auto v = dknob::take("desk.vd.serialSetter");
  return !(v && *v == "absent");
}

std::optional<VirtualDisplayMode> VirtualDisplayMode::make(uint32_t width, uint32_t height, double hz) {
  if (dknob::enabled("desk.vd.modeFail")) return std::nullopt;
  if (width == 0 || height == 0 || !std::isfinite(hz) || hz < 0) return std::nullopt;
  return VirtualDisplayMode{width, height, hz};
}

std::vector<Mode> offeredModes(const VirtualDisplaySettings& s, uint32_t maxW, uint32_t maxH) {
  std::vector<Mode> out;
  auto add = [&](uint32_t pw, uint32_t ph, uint64_t xw, uint64_t xh, double hz, bool dup) {
    Mode m;
    m.pointWidth = pw;
    m.pointHeight = ph;
    m.pixelWidth = static_cast<uint32_t>(xw);
    m.pixelHeight = static_cast<uint32_t>(xh);
    m.refreshHz = hz;
    m.ioFlags = 3;
    m.usableForGUI = true;
    m.duplicate = dup;
    out.push_back(m);
  };
  for (const auto& e : s.modes) {
    if (e.width == 0 || e.height == 0) continue;
    // With hiDPI, a 1920×1080 entry and limits of 3840×2160 give two modes: 3840×2160 px, then
    // 1920×1080 px marked as duplicate. With limits of 2560×1440 the doubled size doesn't fit, so
    // the entry gives one plain mode that is not a duplicate.
    bool hiFits = s.hiDPI && fits(uint64_t{e.width} * 2, uint64_t{e.height} * 2, maxW, maxH);
    if (hiFits) {
      add(e.width, e.height, uint64_t{e.width} * 2, uint64_t{e.height} * 2, e.refreshHz, false);
      if (fits(e.width, e.height, maxW, maxH)) add(e.width, e.height, e.width, e.height, e.refreshHz, true);
    } else if (fits(e.width, e.height, maxW, maxH)) {
      add(e.width, e.height, e.width, e.height, e.refreshHz, false);
    }
  }
  return out;
}

VirtualDisplay::VirtualDisplay(DisplayId id, VirtualDisplayDescriptor desc) : id_(id), desc_(std::move(desc)) {}

std::shared_ptr<VirtualDisplay> VirtualDisplay::create(const VirtualDisplayDescriptor& desc) {
  if (auto v = dknob::take("desk.vd.create")) {
    if (*v == "nil") return nullptr;
    dknob::hangIfAsked("desk.vd.create", *v);
  }
  bool becomesMain = dknob::enabled("desk.vd.becomesMain");
  uint64_t delayTicks = removeDelayKnob().value_or(clock::nsToTicks(kDefaultRemoveDelayMs * 1'000'000));
  admin::DisplaySpec spec;
  spec.name = desc.name;
  spec.vendor = desc.vendorID;
  spec.product = desc.productID;
  spec.serial = desc.serialNum;
  // Asks for no current mode; the first applySettings selects one.
  spec.currentIndex = -1;
  DisplayId id = 0;
  {
    Guard g;
    auto& f = g.file();
    // Read before any origin moves, since keepMainAtOrigin below needs to know which display was
    // main before the change.
    uint32_t previousMain = mainDisplayLocked(f);
    if (becomesMain) {
      // Everything else moves right by the new display's largest point width.
      double shift = desc.maxPixelsWide > 0 ? desc.maxPixelsWide / 2.0 : 1920;
      for (auto& d : f.displays) {
        if (d.id == 0) continue;
        d.originX += shift;
        g.displayEvent(d.id, kReconfigureMoved);
      }
      spec.origin = Point{0, 0};
    }
    DisplayEntry* d = addDisplayLocked(&g, f, spec, g.now());
    // Returning here also releases the lock; no object exists yet, so there is nothing else to
    // undo.
    if (d == nullptr) return nullptr;
    d->isVirtual = 1;
    // Ties the entry to this process, which lets the dead-owner sweep find it if the process dies.
    d->owner = selfOwner();
    d->removeDelayTicks = delayTicks;
    d->maxPixelsW = desc.maxPixelsWide;
    d->maxPixelsH = desc.maxPixelsHigh;
    d->sizeMMw = desc.sizeInMillimeters.width;
    d->sizeMMh = desc.sizeInMillimeters.height;
    id = d->id;
    keepMainAtOrigin(g, previousMain);
  }
  // Uses new directly because the constructor is private and std::make_shared cannot reach it.
  std::shared_ptr<VirtualDisplay> vd(new VirtualDisplay(id, desc));
  if (desc.queue && desc.terminationHandler) watchTermination(id, desc.queue, desc.terminationHandler);
  return vd;
}

VirtualDisplay::~VirtualDisplay() {
  // Comes first, so that the removal below isn't reported to the handler as a termination.
  unwatchTermination(id_);
  // The delay in force when the display is released wins over the one at creation.
  std::optional<uint64_t> delay = removeDelayKnob();
  Guard g;
  DisplayEntry* d = findDisplay(g.file(), id_);
  // The entry may be gone already, for example after a terminate from another process; then there
  // is nothing to release.
  if (d == nullptr || d->released) return;
  d->released = 1;
  if (delay) d->removeDelayTicks = *delay;
  // Lingering: the entry stays in the table, marked released, with no removal time set.
  // applySettings refuses it from then on.
  if (d->removeDelayTicks == UINT64_MAX) {
    g.touch();
    return;
  }
  if (d->removeDelayTicks == 0) {
    removeDisplayLocked(g, *d);
    return;
  }
  // The entry stays until this tick; the removal itself is done later as a due timed change.
  d->removeTick = g.now() + d->removeDelayTicks;
  g.touch();
}

bool VirtualDisplay::applySettings(const VirtualDisplaySettings& s) {
  // Which knob counts depends on whether an apply has succeeded before. A failed first apply
  // leaves applied_ false, so the next try is still treated as the first.
  if (auto v = dknob::take(applied_ ? "desk.vd.apply.resize" : "desk.vd.apply.create"); v && *v == "false")
    return false;
  std::string initial = "first";
  if (!applied_) {
    if (auto v = dknob::take("desk.vd.initialMode")) initial = *v;
  }
  Guard g;
  DisplayEntry* d = findDisplay(g.file(), id_);
  if (d == nullptr || d->released) return false;
  auto modes = offeredModes(s, d->maxPixelsW, d->maxPixelsH);
  // Checked before the mode table is touched, so refused settings leave the display's modes as
  // they were.
  if (modes.empty() || modes.size() > static_cast<size_t>(kMaxModes)) return false;
  std::optional<ModeEntry> previous;
  // A copy, because the loop below overwrites the table in place.
  if (d->current >= 0) previous = d->modes[d->current];
  uint32_t previousMain = mainDisplayLocked(g.file());
  d->modeCount = 0;
  for (const auto& m : modes) {
    auto& e = d->modes[d->modeCount++];
    e = ModeEntry{m.pointWidth, m.pointHeight, m.pixelWidth, m.pixelHeight, m.refreshHz, m.ioFlags, 0,
                  uint8_t(m.usableForGUI ? 1 : 0), uint8_t(m.duplicate ? 1 : 0)};
    // A mode offered again keeps its id, so a configured mode stays valid.
    e.ioModeID = 0;
    if (previous && previous->pointW == e.pointW && previous->pointH == e.pointH && previous->pixelW == e.pixelW &&
        previous->pixelH == e.pixelH && previous->hz == e.hz)
      e.ioModeID = previous->ioModeID;
    // A mode that differs from the previous current one in any compared value gets a fresh id,
    // even if it was in the old table.
    if (e.ioModeID == 0) e.ioModeID = d->nextModeID++;
  }
  int32_t current = -1;
  if (!applied_) {
    if (initial == "wanted") {
      // The last entry asked for: its first offered mode.
      const auto& last = s.modes.empty() ? VirtualDisplayMode{} : s.modes.back();
      // The first match wins. With hiDPI, a last entry of 1920×1080 at 60 Hz selects the doubled
      // mode when it fits, since offeredModes lists it ahead of its duplicate.
      for (uint32_t i = 0; i < d->modeCount; ++i)
        if (d->modes[i].pointW == last.width && d->modes[i].pointH == last.height && d->modes[i].hz == last.refreshHz) {
          current = static_cast<int32_t>(i);
          break;
        }
    } else if (initial != "none") {
      current = 0;
    }
  } else if (previous) {
    // The loop above handed the old id on if the mode is still offered. Otherwise nothing matches
    // and current stays -1.
    for (uint32_t i = 0; i < d->modeCount; ++i)
      if (d->modes[i].ioModeID == previous->ioModeID) current = static_cast<int32_t>(i);
  }
  d->current = current;
  d->pending = -1;
  ++d->modeChanges;
  setGridFor(*d, g.now());
  g.displayEvent(id_, kReconfigureMode);
  keepMainAtOrigin(g, previousMain);
  g.shuffleWindows(0);  // a resize moves windows too
  applied_ = true;
  return true;
}

}  // namespace plat::desk
