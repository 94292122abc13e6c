#include "peers/drawer/drawer_displays.h"

#include "platform/desktop/displays.h"

namespace pelio::peers {

using plat::desk::DisplayId;

std::optional<DisplayId> firstPelioDisplay() {
  // More displays than the desktop's table can hold, so none is missed.
  auto online = plat::desk::onlineDisplays(256);
  for (DisplayId d : online.ids) {
    if (plat::desk::vendorNumber(d) == kPelioDisplayVendor &&
        plat::desk::modelNumber(d) == kPelioDisplayProduct && plat::desk::isOnline(d)) {
      return d;
    }
  }
  return std::nullopt;
}

FoundDisplay findDrawerDisplay(DisplayChoice choice, DisplayId id, double waitSeconds,
                               const SleepUntil& sleepUntil) {
  FoundDisplay found;
  switch (choice) {
    case DisplayChoice::main:
      if (DisplayId m = plat::desk::mainDisplay(); m != 0 && plat::desk::isOnline(m)) {
        found.id = m;
      } else {
        found.error = "there is no main display";
      }
      return found;
    case DisplayChoice::id:
      if (plat::desk::isOnline(id)) {
        found.id = id;
      } else {
        found.error = "display " + std::to_string(id) + " is not on line";
      }
      return found;
    case DisplayChoice::pelio:
      break;
  }
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(waitSeconds));
  for (;;) {
    if (auto d = firstPelioDisplay()) {
      found.id = d;
      return found;
    }
    auto now = Clock::now();
    if (now >= deadline) break;
    if (!sleepUntil(std::min(deadline, now + kDisplayPollInterval))) {
      found.stopped = true;
      return found;
    }
  }
  found.error = "no Pelio display appeared within the wait";
  return found;
}

}  // namespace pelio::peers
