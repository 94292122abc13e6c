#pragma once

// Reconfiguration notifications and the desktop's change counter. Every
// change of the desktop file bumps its generation (a futex word shared by
// all processes), so waiters in any process wake.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/desktop/displays.h"
#include "platform/runtime/queue.h"

namespace plat::desk {

// Per-display change flags.
enum ReconfigureFlag : uint32_t {
  kReconfigureAdded = 1u << 0,
  kReconfigureRemoved = 1u << 1,
  kReconfigureMoved = 1u << 2,
  kReconfigureMode = 1u << 3,
  kReconfigureMain = 1u << 4,
  kReconfigureAsleep = 1u << 5,
};

// Changes of displays (generation counter of the display tables).
uint64_t displayGeneration();
// Changes of anything (displays, windows, cursor, pointer, knobs ...).
uint64_t desktopGeneration();

// Blocks until desktopGeneration() differs from `seen` or the timeout
// passes; true when it changed. Wakes for changes made by any process.
bool waitForChange(uint64_t seen, double timeoutSeconds);

// Calls fn(id, flags) on `queue` for each display that changed, after every
// change of the display tables by any process, until the token is dropped.
// A watcher thread (one per process) runs while any registration exists.
class ReconfigureToken {
 public:
  virtual ~ReconfigureToken() = default;
};
std::unique_ptr<ReconfigureToken> onReconfigure(rt::Queue queue,
                                                std::function<void(DisplayId, uint32_t)> fn);

}  // namespace plat::desk
