#pragma once

// Which display the drawer draws on: the main display, a display by
// number, or the first on-line display with the agent's identity (vendor
// 0x5045, product 0x5350), waited for while none is there.
//
//   auto found = findDrawerDisplay(options.display, options.displayId,
//                                  options.waitSeconds, sleepUntil);
//   if (!found.id) fail(found.error);   // or found.stopped: asked to stop
//
// Threads: the desktop's queries are thread-safe; the wait sleeps on the
// caller's thread through the function it is given.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "peers/drawer/drawer_options.h"
#include "platform/desktop/desktop.h"

namespace pelio::peers {

// The identity of the agent's virtual displays, as any program on the
// desktop sees it.
constexpr uint32_t kPelioDisplayVendor = 0x5045;
constexpr uint32_t kPelioDisplayProduct = 0x5350;
// How often the wait looks at the display list again.
constexpr std::chrono::milliseconds kDisplayPollInterval{20};

// Sleeps until the given time; false when the program was asked to stop.
using SleepUntil = std::function<bool(std::chrono::steady_clock::time_point)>;

// The first on-line display with the agent's identity, in the desktop's order.
std::optional<plat::desk::DisplayId> firstPelioDisplay();

struct FoundDisplay {
  std::optional<plat::desk::DisplayId> id;
  bool stopped = false;  // asked to stop while waiting
  std::string error;     // why there is none, for stderr
};

// main and id answer at once; pelio looks for up to waitSeconds.
FoundDisplay findDrawerDisplay(DisplayChoice choice, plat::desk::DisplayId id, double waitSeconds,
                               const SleepUntil& sleepUntil);

}  // namespace pelio::peers
