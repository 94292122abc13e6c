#pragma once

// The main thread, its queue and its run loop.
//
// The main thread is the process's initial thread unless a test adopts
// another one with adoptMainThread() before the loop first runs. The loop
// serves, in one place, main-queue blocks (FIFO), run-loop timers, timers
// that target the main queue, signal events and application events: all of
// them reach it as main-queue blocks.
//
// Products call run(), which never returns. Tests use runUntil() and stop().

#include <functional>

#include "platform/runtime/queue.h"

namespace plat::rt {

bool isMainThread();

// Makes the calling thread the main thread. Only before the main loop first
// runs; later it aborts. Tests only.
void adoptMainThread();

// The queue served by the main loop.
Queue mainQueue();

// Runs fn on the main thread and returns after it ran (inline when already
// there): a task's hop to main.
void onMain(std::function<void()> fn);

class MainLoop {
 public:
  // Serves blocks until stop(). Main thread only (aborts elsewhere).
  static void run();

  // Serves blocks until pred() is true (tested before the first wait, after
  // every block and every millisecond, so it may watch other threads) or the
  // timeout passes; returns pred()'s last value.
  static bool runUntil(const std::function<bool()>& pred, double timeoutSeconds);

  // Serves blocks for the given time.
  static void runFor(double seconds);

  // Makes the running loop return after the block in progress; any thread.
  // No effect when no loop runs.
  static void stop();

  // True while run()/runUntil()/runFor() is on the stack of the main thread.
  static bool isRunning();
};

}  // namespace plat::rt
