// Foreign displays of this system: on line with its identity but not made
// by this process (left behind by an earlier session). Creation waits for
// them to go, and the session reports them when they stay.

#include <chrono>
#include <string>
#include <thread>

#include "agent/log.h"
#include "agent/online_displays.h"
#include "agent/time_base.h"
#include "display/virtual_display.h"
#include "display/vd_registry.h"

namespace pelio {

namespace {

constexpr auto kForeignStep = std::chrono::milliseconds(50);

std::string idList(const std::vector<uint32_t>& ids) {
  std::string text = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ids[i]);
  }
  return text + "]";
}

}  // namespace

std::vector<uint32_t> VirtualDisplay::foreignIDs(const std::vector<uint32_t>& online, const std::set<uint32_t>& owned,
                                                 const std::function<bool(uint32_t)>& isPelio) {
  std::vector<uint32_t> foreign;
  for (uint32_t id : online)
    if (!owned.contains(id) && isPelio(id)) foreign.push_back(id);
  return foreign;
}

std::vector<uint32_t> VirtualDisplay::foreignDisplays() {
  std::set<uint32_t> owned;
  {
    VDRegistry& registry = vdRegistry();
    std::lock_guard lock(registry.serialLock);
    owned = registry.ownedIDs;
  }
  return foreignIDs(onlineDisplays(), owned, isPelio);
}

std::vector<uint32_t> VirtualDisplay::waitForForeignDisplays(double timeout,
                                                             const std::function<std::vector<uint32_t>()>& list,
                                                             const std::function<bool()>& wake) {
  uint64_t deadline = now() + secondsToTicks(timeout);
  std::vector<uint32_t> ids = list();
  if (ids.empty()) return ids;
  // Sleeping displays may keep stale screens listed; one wake per call, and
  // only when there is something to wait for.
  wake();
  while (!ids.empty()) {
    if (now() >= deadline) break;
    std::this_thread::sleep_for(kForeignStep);
    ids = list();
  }
  return ids;
}

plat::Dict VirtualDisplay::leftoverFailure(const std::vector<uint32_t>& ids) {
  std::string error = "macOS kept " + std::to_string(ids.size()) +
                      " invisible Pelio screens from an earlier session. Restart the Mac to clear them.";
  log(error + " ids=" + idList(ids));
  return plat::Dict{{"failure", kLeftoverFailure},
                    {"leftover_displays", static_cast<int64_t>(ids.size())},
                    {"error", error}};
}

}  // namespace pelio
