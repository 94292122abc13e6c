#pragma once

// The one orderly exit. exit() would run static destructors while queues and
// timers still run on other threads (crash or hang), so the process ends
// with _exit after a bounded drain:
//   1. the first caller wins; any later caller blocks for ever;
//   2. the pre-exit hooks run in registration order, each on a helper thread
//      with its own budget (a hung hook costs its budget, never more);
//   3. stdout and stderr are flushed, within 0.2 s (and coverage data is
//      dumped in coverage builds);
//   4. _exit(status).
// Callable from any thread, including the main thread and timer queues.

#include <cstdint>
#include <functional>
#include <string>

namespace plat::rt {

// Never returns in the products. With a test exit hook installed, the first
// call runs the pre-exit hooks, then the test hook, and returns; later calls
// return at once without calling anything.
void exitProcess(int status);

// The same with the flush of step 3 bounded by `flushBudgetSeconds` (clamped
// to [0, 0.2]) in place of 0.2 s, for a caller that keeps its whole exit
// inside one budget.
void exitProcess(int status, double flushBudgetSeconds);

// Registers a pre-exit hook (e.g. a log drain) bounded by budgetSeconds
// (clamped to [0, 1]); returns an id for removePreExitHook.
uint64_t addPreExitHook(std::string name, double budgetSeconds, std::function<void()> fn);
void removePreExitHook(uint64_t id);

// Test control: exitProcess records through fn instead of ending the process.
// Null restores the real exit. Also re-arms "first caller" for the next test.
void setExitHook(std::function<void(int status)> fn);

// Whether exitProcess was entered (tests, logs).
bool exitStarted();

}  // namespace plat::rt
