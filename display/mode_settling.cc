// Settling a new or resized virtual display into its wanted mode: poll
// until the mode is current, selecting it meanwhile through an app-only
// configuration transaction (so the change ends with the agent).

#include <string>

#include "agent/time_base.h"
#include "display/display_awake.h"
#include "display/display_descriptions.h"
#include "display/virtual_display.h"
#include "platform/desktop/config_transaction.h"
#include "platform/runtime/task.h"
#include "stream/capture_start_settings.h"

namespace pelio {

namespace {

constexpr double kSettleStepSeconds = 0.05;

// The injected fault that keeps every wait for a mode running into its
// limit and suppresses every selection.
bool modeFaultInjected() { return CaptureStartSettings::fault() == "mode"; }

}  // namespace

void waitForDisplayMode(double timeout, const Cancelled& cancelled, const std::function<bool()>& applied,
                        const std::function<void()>& select) {
  uint64_t deadline = now() + secondsToTicks(timeout);
  // A cancelled task's sleeps return at once: without its own test the
  // loop would spin through selections until the deadline.
  while (now() < deadline && !(cancelled && cancelled()) && !plat::rt::Task::isCancelled() && !applied()) {
    select();
    sleepSeconds(kSettleStepSeconds);
  }
}

bool VirtualDisplay::wantedModeApplied() const {
  if (modeFaultInjected()) return false;
  uint32_t displayID = id();
  std::optional<plat::desk::Mode> mode = plat::desk::currentMode(displayID);
  if (!mode || !isOnline(displayID)) return false;
  return matchesWanted(*mode);
}

void VirtualDisplay::selectWantedMode(std::string& selection, std::optional<int32_t>& lastConfigured) const {
  if (modeFaultInjected()) return;
  uint32_t displayID = id();
  if (!isOnline(displayID)) return;
  // Only the first matching mode: HiDPI displays list low-resolution
  // duplicates, and a second copy must not be configured in turn.
  std::optional<plat::desk::Mode> wanted;
  for (const plat::desk::Mode& mode : allModes(displayID)) {
    if (matchesWanted(mode)) {
      wanted = mode;
      break;
    }
  }
  if (!wanted) return;
  // Configured by this call already: it only has to take.
  if (lastConfigured && *lastConfigured == wanted->ioModeID) return;
  plat::desk::BeginConfigResult begin = plat::desk::beginConfig();
  if (begin.status != 0 || !begin.cfg) return;
  plat::Status configured = plat::desk::configureMode(*begin.cfg, displayID, *wanted);
  plat::Status completed = plat::desk::completeConfig(*begin.cfg, plat::desk::ConfigScope::appOnly);
  selection = "configure=" + std::to_string(configured) + " complete=" + std::to_string(completed);
  if (configured == 0 && completed == 0) lastConfigured = wanted->ioModeID;
}

plat::Dict VirtualDisplay::settle(double timeout, const Cancelled& cancelled) const {
  uint64_t start = now();
  std::string selection = "not offered";
  std::optional<int32_t> lastConfigured;
  waitForDisplayMode(
      timeout, cancelled, [this] { return wantedModeApplied(); },
      [&] { selectWantedMode(selection, lastConfigured); });
  plat::Dict result;
  result["elapsedMs"] = static_cast<int64_t>(hostNs(now() - start) / 1'000'000);
  result["modeApplied"] = wantedModeApplied();
  result["selection"] = selection;
  result["final"] = displayJSON(id());
  return result;
}

}  // namespace pelio
