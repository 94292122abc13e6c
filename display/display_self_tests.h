#pragma once

// The built-in tests of the virtual-display machinery, chosen by the
// process entry's switches. Each prints its findings on standard output and
// ends the process; none returns. The first three run on a task of their
// own while the main thread runs its loop (the caller arranges that); the
// display-notification test runs on the main thread inside the started
// agent and ends through the exit routine.

#include <cstdint>
#include <functional>

#include "platform/core/value.h"

namespace pelio {

// Serial choice, settle loop and foreign-display wait as pure logic: 0
// after "display policy selftest: 13 checks passed (...)", 1 at the first
// failed check (named on standard error).
[[noreturn]] void selfTestDisplayPolicy();

// `cycles` (1..100) create/settle/destroy cycles of a default display, each
// until the layout is back: 0 after the pass line, 1 on a failed cycle, a
// failed creation or a count outside 1..100.
[[noreturn]] void selfTestVirtualDisplay(int64_t cycles);

// Reports whether a display could be created now ({"allowed": true} or the
// leftover failure, with "elapsedMs" and "mainDisplay"): always 0.
[[noreturn]] void selfTestLeftoverDisplays();

// One 1920 × 1080-point HiDPI display at 60 Hz; `status` gives the status
// command's dictionary. Ends through exitCaptureAgent: 0 when the mode took
// and the layout came back, else 1.
void selfTestDisplayNotifications(const std::function<plat::Dict()>& status);

}  // namespace pelio
