#pragma once

// The exit routine's display step: while an assertion is held (a virtual
// display lives or retires), wakes the displays, destroys the live virtual
// display and waits, polling every 10 ms on a global user-initiated queue,
// until the assertions are released or 0.6 s pass; the caller waits at
// most 0.7 s. Returns at once when nothing is held. Any thread.

namespace pelio {

void retireLiveDisplayForExit();

inline constexpr double kExitRetirePollSeconds = 0.6;
inline constexpr double kExitRetireWaitSeconds = 0.7;

}  // namespace pelio
