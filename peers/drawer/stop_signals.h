#pragma once

// SIGTERM and SIGINT as a request to stop, seen between frames: the
// signals are blocked and collected with sigtimedwait while the drawer
// sleeps until its next frame, so a stop takes effect within one sleep, and
// no handler runs in the middle of desktop calls (which take the desktop's
// lock and may not be interrupted by code that takes it again).
//
//   StopSignals stop;                       // first thing in main
//   while (stop.sleepUntil(nextFrame)) ...  // false once asked to stop
//
// Threads: make it in main before any thread starts, so every later
// thread inherits the blocked mask and the signals stay pending for the
// one thread that sleeps. One thread sleeps on it.
// Destruction: leaves the signals blocked; the process is ending.

#include <chrono>

namespace pelio::peers {

class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Sleeps until `until`; false (at once, or as soon as one arrives) when a
  // stop signal has come.
  bool sleepUntil(std::chrono::steady_clock::time_point until);
  bool stopped() const { return stopped_; }
  // The signal that asked to stop; 0 while none has.
  int signal() const { return signal_; }
  // Forgets the stop signal that came, so the next sleepUntil sleeps again:
  // for a program told to ignore that signal.
  void resume() {
    stopped_ = false;
    signal_ = 0;
  }

 private:
  bool stopped_ = false;
  int signal_ = 0;
};

}  // namespace pelio::peers
