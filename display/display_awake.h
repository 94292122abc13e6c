#pragma once

// Keeps the displays awake while a virtual display lives, and a little
// longer: one DisplayAwake is made before each virtual display and holds a
// "PreventUserIdleDisplaySleep" assertion until the window server has taken
// the display off line after its destruction (retire), or 3 s have passed.
// A process-wide count of held assertions tells the exit routine whether a
// display may still be retiring.
//
//   auto awake = DisplayAwake::make();   // null after its log line
//   ...
//   awake->retire(displayID);            // releases in the background
//
// Threads: any. The count is guarded by its own lock, the user-activity
// declaration by another; neither is held across a sleep. Retirement runs
// on the global user-initiated queue and keeps the object alive until it
// has released the assertion.

#include <atomic>
#include <cstdint>
#include <memory>

namespace pelio {

// Whether the id is among the first 32 on-line displays; false when the
// list cannot be read.
bool isOnline(uint32_t displayID);

class DisplayAwake : public std::enable_shared_from_this<DisplayAwake> {
 public:
  // An object holding the assertion, or null after a log line ("display
  // sleep assertion failed: <code>", or the wake's failure and the release).
  static std::shared_ptr<DisplayAwake> make();
  // Releases the assertion when retirement has not already.
  ~DisplayAwake();
  DisplayAwake(const DisplayAwake&) = delete;
  DisplayAwake& operator=(const DisplayAwake&) = delete;

  // Declares local user activity, so sleeping displays light up; false
  // after a log line.
  static bool wake();

  // Schedules the release once `displayID` has left the on-line list, or
  // after 3 s; returns at once. Called once per object.
  void retire(uint32_t displayID);

  // True while any assertion of this process is held.
  static bool held();
  // The number of held assertions (tests, and the exit routine's wait).
  static int64_t activeCount();

  // The assertion id; 0 once released.
  uint32_t assertion() const { return assertion_.load(std::memory_order_acquire); }

  static constexpr double kRetireSeconds = 3.0;

 private:
  DisplayAwake() = default;
  void release();

  std::atomic<uint32_t> assertion_{0};
};

}  // namespace pelio
