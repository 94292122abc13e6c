#pragma once

// Virtual displays: the stand-in of the window server's private
// virtual-display classes. A virtual display belongs to the process that
// made it: it goes off line when its object is released (after a removal
// delay) or when that process dies (the dead-owner sweep), so a crashed
// agent's display really goes and another agent's displays are foreign.
//
// Ids are never reused. A new display is on line at once, placed right of
// the rightmost display at y = 0; nothing else moves and it is not main.
//
// Knobs:
//   desk.vd.serialSetter=absent          hasSerialNumberSetter() is false
//   desk.vd.create=nil|hang:<ms>         create gives null, or blocks first
//   desk.vd.becomesMain                  the new display is placed at (0, 0)
//                                        and the others shift right
//   desk.vd.modeFail                     VirtualDisplayMode::make gives nullopt
//   desk.vd.initialMode=first|wanted|none  current mode after the first apply
//                                        ("wanted" = the last entry's first offered mode)
//   desk.vd.apply.create=false           the first applySettings fails
//   desk.vd.apply.resize=false           later applySettings fail
//   desk.vd.removeDelayMs=<n>|never      delay between release and off line (default 20)
//
// `platctl vd terminate <id>` removes a display at once and calls its
// termination handler on the descriptor's queue; releasing the object does
// not call it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/geometry.h"
#include "platform/core/value.h"
#include "platform/desktop/displays.h"
#include "platform/runtime/queue.h"

namespace plat::desk {

using TerminationHandler =
    std::function<void(const std::optional<Value>&, const std::optional<Value>&)>;

struct VirtualDisplayDescriptor {
  std::string name;
  uint32_t maxPixelsWide = 0;
  uint32_t maxPixelsHigh = 0;
  Size sizeInMillimeters;
  uint32_t vendorID = 0;
  uint32_t productID = 0;
  uint32_t serialNum = 0;
  rt::Queue queue;  // where the termination handler runs; may be empty (then no call)
  TerminationHandler terminationHandler;

  // Whether the descriptor "responds to" setSerialNumber (a newer selector).
  bool hasSerialNumberSetter() const;
  // The newer setter: the same serial as serialNum.
  void setSerialNumber(uint32_t serial) { serialNum = serial; }
};

struct VirtualDisplayMode {
  uint32_t width = 0;
  uint32_t height = 0;
  double refreshHz = 0;
  // nullopt under desk.vd.modeFail or for a zero size.
  static std::optional<VirtualDisplayMode> make(uint32_t width, uint32_t height, double hz);
};

struct VirtualDisplaySettings {
  bool hiDPI = false;
  std::vector<VirtualDisplayMode> modes;
  double refreshDeadline = 0.0;  // a fresh object reads 0.0
};

// Threads: made, applied and released by its owner (one thread at a time);
// the display's shared state lives in the desktop file under its lock.
class VirtualDisplay {
 public:
  // Null on failure (knob, full table, no desktop).
  static std::shared_ptr<VirtualDisplay> create(const VirtualDisplayDescriptor& desc);

  // Releases the display: off line after the removal delay.
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  DisplayId displayID() const { return id_; }
  const VirtualDisplayDescriptor& descriptor() const { return desc_; }

  // Offers modes per entry, in order: with hiDPI, (w×h pt at 2w×2h px) when
  // 2w×2h fits maxPixels, then the duplicate (w×h pt at w×h px); without
  // hiDPI, (w×h pt at w×h px). Entries beyond maxPixels are skipped. The first
  // apply sets the current mode per desk.vd.initialMode; later ones keep the
  // current mode when it is still offered, else the display has no current
  // mode until a configuration selects one.
  bool applySettings(const VirtualDisplaySettings& settings);

  class Watch;  // internal: delivers termination

 private:
  VirtualDisplay(DisplayId id, VirtualDisplayDescriptor desc);
  DisplayId id_;
  VirtualDisplayDescriptor desc_;
  bool applied_ = false;
};

// The modes applySettings would offer, without a display (for tests and tools).
std::vector<Mode> offeredModes(const VirtualDisplaySettings& settings, uint32_t maxPixelsWide,
                               uint32_t maxPixelsHigh);

}  // namespace plat::desk
