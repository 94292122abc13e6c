#pragma once

// Display links: a callback on its own thread at every refresh of a
// display's grid (epoch + k × period, held in the desktop file), so capture,
// link recorders and the helper stand-in all tick on the same refreshes.
// now = this refresh's tick, out = the next refresh + lag.
//
// Threads: start/stop/step from any thread; the callback runs on the link's
// own thread (or step()'s caller). The link's state lives in a State shared
// with its thread, whose mutex guards every field; so a link may be stopped
// or destroyed from its own callback: nothing of it is touched after that.
//
// Knobs:
//   desk.link.create=<code>       create fails with that status
//   desk.link.timescaleZero       nominalPeriod has timescale 0
//   desk.link.actualPeriod=<s>    actualPeriod answers that
//   desk.link.jitterUs=<n>        callbacks wake up to n µs late (random)
//   desk.link.lagUs=<n>           out = next refresh + n µs
//   desk.link.missEvery=<n>       every n-th refresh is skipped
//   desk.link.manual              no thread: callbacks only through step()

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clock/time_value.h"
#include "platform/desktop/displays.h"

namespace plat::desk {

// The kernel name of every link's thread, so tools and tests can tell link
// threads from the others.
inline constexpr char kLinkThreadName[] = "desk.link";

class DisplayLink {
 public:
  using Callback = std::function<void(uint64_t nowTicks, uint64_t outTicks)>;

  struct CreateResult {
    Status status = kStatusOK;
    std::unique_ptr<DisplayLink> link;
  };
  // 1001 for an unknown display.
  static CreateResult create(DisplayId id);

  // Stops and joins; from its own callback, stops and lets the thread end
  // once the callback returns.
  ~DisplayLink();
  DisplayLink(const DisplayLink&) = delete;
  DisplayLink& operator=(const DisplayLink&) = delete;

  // Starts calling fn; 1010 when already running.
  Status start(Callback fn);
  // After it returns no call starts; waits for a running one unless called from it.
  void stop();
  bool isRunning() const;

  // One callback now, for the grid's latest refresh (manual mode; any mode).
  void step();

  DisplayId display() const { return display_; }
  // The display's refresh period (timescale 0 under the knob, or for 0 Hz).
  clock::TimeValue nominalPeriod() const;
  // Seconds between the last callbacks (nominal until measured).
  double actualPeriod() const;

 private:
  struct State;
  explicit DisplayLink(DisplayId id);

  const DisplayId display_;
  std::shared_ptr<State> state_;
};

}  // namespace plat::desk
