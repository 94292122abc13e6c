#include "display/arrangement.h"

#include <cmath>
#include <limits>

#include "agent/online_displays.h"
#include "platform/desktop/config_transaction.h"
#include "platform/desktop/displays.h"

namespace pelio::Arrangement {

namespace {

namespace desk = plat::desk;

constexpr char kBeginFailed[] = "CGBeginDisplayConfiguration failed";

// Window-server coordinates are whole points inside the signed 32-bit range;
// a value outside it (or not a number) would make the cast undefined, so it
// is pinned to the nearest end of the range (NaN to 0) before truncating.
int32_t toInt32(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<int32_t>::min();
  constexpr double hi = std::numeric_limits<int32_t>::max();
  if (v <= lo) return std::numeric_limits<int32_t>::min();
  if (v >= hi) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::trunc(v));
}

struct Origin {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};

Origin originOf(uint32_t id) {
  plat::Rect b = desk::bounds(id);
  return {toInt32(b.origin.x), toInt32(b.origin.y)};
}

bool hasIdentity(uint32_t id, const DisplayPlace& place) {
  return desk::vendorNumber(id) == place.vendor && desk::modelNumber(id) == place.model &&
         desk::serialNumber(id) == place.serial;
}

struct Target {
  uint32_t id;
  Origin saved;
};

}  // namespace

std::vector<DisplayPlace> places(std::optional<uint32_t> virtualID) {
  std::vector<DisplayPlace> out;
  for (uint32_t id : onlineDisplays()) {
    Origin o = originOf(id);
    out.push_back({id, desk::vendorNumber(id), desk::modelNumber(id), desk::serialNumber(id), o.x, o.y,
                   virtualID && *virtualID == id});
  }
  return out;
}

plat::Array describe() {
  uint32_t mainID = desk::mainDisplay();
  plat::Array out;
  for (uint32_t id : onlineDisplays()) {
    plat::Rect b = desk::bounds(id);
    out.push_back(plat::Dict{
        {"id", id},
        {"origin", plat::Array{toInt32(b.origin.x), toInt32(b.origin.y)}},
        {"size", plat::Array{toInt32(b.size.width), toInt32(b.size.height)}},
        {"main", id == mainID},
    });
  }
  return out;
}

std::optional<uint32_t> find(const DisplayPlace& place, const std::set<uint32_t>& taken) {
  std::vector<uint32_t> online = onlineDisplays();
  // The saved id is only a hint: ids are reused, so it counts only while it
  // still names a display of the saved identity.
  for (uint32_t id : online) {
    if (id != place.id) continue;
    if (!taken.contains(id) && hasIdentity(id, place)) return id;
    break;
  }
  for (uint32_t id : online)
    if (!taken.contains(id) && hasIdentity(id, place)) return id;
  return std::nullopt;
}

plat::Dict restore(const SavedArrangement& saved, bool includeVirtual) {
  std::vector<Target> targets;
  std::set<uint32_t> taken;
  for (const DisplayPlace& place : saved.displays) {
    if (place.isVirtual && !includeVirtual) continue;
    if (auto id = find(place, taken)) {
      taken.insert(*id);
      targets.push_back({*id, {place.x, place.y}});
    }
  }
  bool anyMoved = false;
  for (const Target& t : targets) anyMoved = anyMoved || originOf(t.id) != t.saved;
  if (!anyMoved) return {{"changed", false}, {"after", describe()}};

  desk::BeginConfigResult begin = desk::beginConfig();
  if (begin.status != 0 || !begin.cfg) return {{"error", kBeginFailed}};
  // Every target, also those in place: the main display follows from the
  // origins, and one that stays put may be the one that must sit at (0, 0).
  for (const Target& t : targets) desk::configureOrigin(*begin.cfg, t.id, t.saved.x, t.saved.y);
  plat::Status complete = desk::completeConfig(*begin.cfg, desk::ConfigScope::appOnly);
  return {{"changed", true}, {"complete", static_cast<int64_t>(complete)}, {"after", describe()}};
}

bool matches(const SavedArrangement& saved) {
  bool ok = true;
  std::set<uint32_t> taken;
  // The display each place resolved to, so the main check below names the
  // same display as the origin check did.
  std::vector<std::optional<uint32_t>> found(saved.displays.size());
  for (size_t i = 0; i < saved.displays.size(); ++i) {
    const DisplayPlace& place = saved.displays[i];
    if (place.isVirtual) continue;
    found[i] = find(place, taken);
    if (!found[i]) continue;
    taken.insert(*found[i]);
    if (originOf(*found[i]) != Origin{place.x, place.y}) ok = false;
  }
  for (size_t i = 0; i < saved.displays.size(); ++i) {
    const DisplayPlace& place = saved.displays[i];
    if (place.id != saved.main || place.isVirtual) continue;
    if (found[i]) ok = ok && *found[i] == desk::mainDisplay();
    break;
  }
  return ok;
}

plat::Dict makeMain(uint32_t displayID) {
  plat::Point target = desk::bounds(displayID).origin;
  desk::BeginConfigResult begin = desk::beginConfig();
  if (begin.status != 0 || !begin.cfg) return {{"error", kBeginFailed}};
  plat::Array originErrors;
  for (uint32_t id : onlineDisplays()) {
    plat::Point at = desk::bounds(id).origin;
    plat::Status s =
        desk::configureOrigin(*begin.cfg, id, toInt32(at.x - target.x), toInt32(at.y - target.y));
    if (s != 0) originErrors.push_back(static_cast<int64_t>(s));
  }
  plat::Status complete = desk::completeConfig(*begin.cfg, desk::ConfigScope::appOnly);
  return {{"complete", static_cast<int64_t>(complete)},
          {"originErrors", std::move(originErrors)},
          {"virtualIsMain", displayID == desk::mainDisplay()},
          {"after", describe()}};
}

}  // namespace pelio::Arrangement
