#pragma once

// Records the callbacks of a display link running on one display, so the
// capture monitor sees how regularly the display refreshes and how late
// its callbacks come, independently of the motion helper. Each callback
// adds one entry (cb: host ns when the callback ran, read first; now: the
// refresh it is for; out: when the frame being prepared will be shown);
// the monitor drains them once per tick.
//
//   auto rec = CVLinkRecorder::create(vd.id());   // nullptr: no link for the display
//   ...
//   for (const CVLinkRecorder::Tick& t : rec->drain()) look(t.cb, t.now, t.out);
//   probe["cvActualPeriodMs"] = rec->actualPeriodMs();
//   rec->stop();
//
// Threads: the callback runs on the display link's own thread; drain(),
// stop() and the periods from any thread. `lock_` guards `ticks_` and is
// held only to append one entry or to hand the list over.
//
// Destruction: the destructor stops the link (waiting for a callback under
// way), so a recorder that goes without stop() leaves no link calling and
// no list growing. Between drains the list has no bound: at 120 Hz it grows
// by about 3 KB a second, which the monitor's 0.25 s drains keep small.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/desktop/display_link.h"

namespace pelio {

// A link's nominal refresh period in milliseconds (time value / time scale
// × 1000); none when the time scale is below 1.
std::optional<double> nominalPeriodMs(const plat::desk::DisplayLink& link);

class CVLinkRecorder {
 public:
  // Host nanoseconds.
  struct Tick {
    uint64_t cb = 0;
    uint64_t now = 0;
    uint64_t out = 0;
  };

  // A started link on the display; nullptr when none can be made for it.
  static std::unique_ptr<CVLinkRecorder> create(uint32_t display);
  ~CVLinkRecorder();
  CVLinkRecorder(const CVLinkRecorder&) = delete;
  CVLinkRecorder& operator=(const CVLinkRecorder&) = delete;

  // The entries since the last drain, in arrival order; the list is then
  // empty (its storage kept for the entries to come).
  std::vector<Tick> drain();

  // The link's measured period in milliseconds.
  double actualPeriodMs() const;
  // The nominal period in milliseconds; 0 when its time scale is below 1.
  double nominalPeriodMs() const;

  // No entry is added once it returns; entries recorded before stay for the
  // next drain.
  void stop();

  // The link itself: a test on a manual link (desk.link.manual) steps it.
  plat::desk::DisplayLink& link() { return *link_; }

  // Only create() can make the key.
  struct Key {
   private:
    Key() = default;
    friend class CVLinkRecorder;
  };
  CVLinkRecorder(Key, std::unique_ptr<plat::desk::DisplayLink> link);

 private:
  void record(uint64_t nowTicks, uint64_t outTicks);

  std::mutex lock_;
  std::vector<Tick> ticks_;  // guarded by lock_
  const std::unique_ptr<plat::desk::DisplayLink> link_;
};

}  // namespace pelio
