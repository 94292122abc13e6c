#pragma once

// One virtual display of the window server, owned by one command (the
// viewer session, the modes command, the diagnostics, the display
// self-tests). Every display of this system carries the same identity,
// vendor 0x5045 and product 0x5350, and a serial leased from 1..4: serial 1
// always when it is free, 2..4 only while an earlier display with serial 1
// is still on line. Creation waits for foreign displays of this system (left
// by another process) to go and refuses to run beside them.
//
//   auto vd = VirtualDisplay::create(config);   // null after its log line
//   plat::Dict report = vd->settle(CaptureStartSettings::settleSeconds, cancelled);
//   vd->destroy();                              // also by dropping it
//
// Threads: create, resize, settle and matchesWanted run on the owner's
// thread. destroy() may run concurrently from the owner and from the exit
// routine: `releaseLock_` makes it run once and guards the platform display
// and the configuration, so id(), resize() and the wanted-mode check never
// see a display half destroyed. Lock order: releaseLock_ before the serial
// lock. The termination handler runs on the display's own "vd" queue and
// only logs.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "display/display_awake.h"
#include "display/vd_config.h"
#include "platform/core/value.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/virtual_display.h"
#include "platform/runtime/serial_queue.h"

namespace pelio {

inline constexpr uint32_t kPelioVendor = 0x5045;
inline constexpr uint32_t kPelioProduct = 0x5350;

// A cancellation test read once per settling pass.
using Cancelled = std::function<bool()>;

class VirtualDisplay {
 public:
  // A live, configured display, or null after one log line saying why.
  // Blocks the caller with plain sleeps for up to a little over 3.5 s.
  static std::shared_ptr<VirtualDisplay> create(const VDConfig& config);
  ~VirtualDisplay();  // destroy()
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // The window server's id; 0 once destroyed.
  uint32_t id() const;
  // Releases the display once; any thread, any number of times.
  void destroy();
  // Applies a new configuration's settings; false (nothing changed) when it
  // is not valid, the display is destroyed or the window server refuses.
  bool resize(const VDConfig& config);
  // Whether `mode` is the wanted one of the configuration: same pixel and
  // point size, refresh rate within 0.5 Hz.
  bool matchesWanted(const plat::desk::Mode& mode) const;
  // Whether the display is on line and in the wanted mode now.
  bool wantedModeApplied() const;
  // Polls every 50 ms until the wanted mode is applied, selecting it with
  // an app-only configuration transaction meanwhile; gives {"elapsedMs",
  // "modeApplied", "selection", "final"}.
  plat::Dict settle(double timeout, const Cancelled& cancelled) const;

  VDConfig config() const;
  bool applied() const { return applied_; }
  uint64_t created() const { return created_; }
  uint32_t serial() const { return serial_; }

  // The last display created successfully while it lives, else null.
  static std::shared_ptr<VirtualDisplay> live();

  // The serial choice: 1 alone, or 1..4 with reserves; the first in neither set.
  static std::optional<uint32_t> availableSerial(const std::set<uint32_t>& online,
                                                 const std::set<uint32_t>& retiring, bool reserves);
  // Whether an on-line display carries this system's identity.
  static bool isPelio(uint32_t displayID);
  // The ids of `online` not in `owned` for which `isPelio` holds, in order.
  static std::vector<uint32_t> foreignIDs(const std::vector<uint32_t>& online, const std::set<uint32_t>& owned,
                                          const std::function<bool(uint32_t)>& isPelio);
  // This system's displays on line now that this process did not create.
  static std::vector<uint32_t> foreignDisplays();
  // Waits up to `timeout` (50 ms steps, one wake when the first list is not
  // empty) for the list to empty; gives what is still listed.
  static std::vector<uint32_t> waitForForeignDisplays(
      double timeout = 3.0, const std::function<std::vector<uint32_t>()>& list = foreignDisplays,
      const std::function<bool()>& wake = DisplayAwake::wake);
  // Logs and gives {"failure": "leftover_displays", "leftover_displays": n, "error": ...}.
  static plat::Dict leftoverFailure(const std::vector<uint32_t>& ids);

 private:
  explicit VirtualDisplay(const VDConfig& config);
  std::shared_ptr<plat::desk::VirtualDisplay> platformDisplay() const;
  // One selection pass of settle(): configures the first matching mode
  // unless this call configured it already.
  void selectWantedMode(std::string& selection, std::optional<int32_t>& lastConfigured) const;

  mutable std::mutex releaseLock_;
  std::shared_ptr<plat::desk::VirtualDisplay> display_;  // guarded by releaseLock_
  VDConfig config_;                                       // guarded by releaseLock_
  std::shared_ptr<DisplayAwake> awake_;                   // guarded by releaseLock_
  bool applied_ = false;
  uint64_t created_ = 0;
  uint32_t serial_ = 0;
  plat::rt::Queue queue_;  // "vd", a serial queue of its own: the termination handler's
};

// The bare settling loop: until the deadline, cancellation or `applied`,
// runs `select` then sleeps 0.05 s.
void waitForDisplayMode(double timeout, const Cancelled& cancelled, const std::function<bool()>& applied,
                        const std::function<void()>& select);

inline constexpr char kLeftoverFailure[] = "leftover_displays";

}  // namespace pelio
