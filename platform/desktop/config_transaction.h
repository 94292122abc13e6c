#pragma once

// Display configuration transactions: collect origin and mode changes, then
// apply them all at once. After an applied transaction the main display is
// the one at (0, 0); when no display sits there, every display is shifted so
// that the previous main display stays at (0, 0). Overlaps are not resolved.
//
// A change made with ConfigScope::appOnly lasts as long as the process that
// made it: when that process ends, the dead-owner sweep restores the origins
// and modes it changed (unless something else changed them since).
//
// Knobs:
//   desk.cfg.begin=<code>          beginConfig fails with that status
//   desk.cfg.origin.<id>=<code>    configureOrigin for that display fails
//   desk.cfg.complete=<code>       completeConfig fails (nothing applied)
//   desk.cfg.complete=hang[:ms]    completeConfig blocks first (outside the lock)
//   desk.cfg.originIgnored         origins are accepted but not applied
//   desk.mode.takeAfterMs=<n>      a configured mode becomes current n ms later
//   desk.mode.takeAfterMs=never    a configured mode never becomes current

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/desktop/displays.h"

namespace plat::desk {

enum class ConfigScope : int { appOnly = 0, session = 1, permanent = 2 };

// A transaction being built. Owned by its caller; not shared between threads.
class Config {
 public:
  struct OriginChange {
    DisplayId id;
    int32_t x, y;
  };
  struct ModeChange {
    DisplayId id;
    int32_t ioModeID;
  };
  const std::vector<OriginChange>& origins() const { return origins_; }
  const std::vector<ModeChange>& modes() const { return modes_; }
  bool isOpen() const { return open_; }

 private:
  friend Status configureOrigin(Config&, DisplayId, int32_t, int32_t);
  friend Status configureMode(Config&, DisplayId, const Mode&);
  friend Status completeConfig(Config&, ConfigScope);
  friend void cancelConfig(Config&);
  std::vector<OriginChange> origins_;
  std::vector<ModeChange> modes_;
  bool open_ = true;
};

struct BeginConfigResult {
  Status status = kStatusOK;
  std::unique_ptr<Config> cfg;  // present exactly when status is 0
};

BeginConfigResult beginConfig();

// 1001 for an unknown display; otherwise recorded for completion.
Status configureOrigin(Config& cfg, DisplayId id, int32_t x, int32_t y);

// 1001 when the display lacks a mode with that ioModeID.
Status configureMode(Config& cfg, DisplayId id, const Mode& mode);

// Applies everything atomically, then notifies (onReconfigure). A completed
// or cancelled transaction gives 1010 (invalid operation).
Status completeConfig(Config& cfg, ConfigScope scope);

void cancelConfig(Config& cfg);

}  // namespace plat::desk
