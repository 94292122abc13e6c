#pragma once

// Which windows of other processes a session moved: a snapshot of the
// on-screen windows at one moment, and the comparison of two snapshots.
//
//   plat::Array before = windowSnapshot();
//   ...
//   plat::Array moved = movedWindows(before, windowSnapshot(), {getpid()});
//
// Threads: any (each snapshot reads the window server afresh).

#include <cstdint>
#include <set>

#include "platform/core/value.h"

namespace pelio {

// One entry per on-screen window, front to back: {"owner", "pid", "number",
// "layer", "bounds": [x, y, w, h]} (truncated toward zero; defaults for
// anything missing); empty when the window server gives no list.
plat::Array windowSnapshot();

// The entries of `after` whose "pid" is not ours, whose "number" was on
// screen in `before` with readable bounds, and whose bounds changed: each as
// {"owner", "layer", "bounds"} from `after`, in `after`'s order.
plat::Array movedWindows(const plat::Array& before, const plat::Array& after, const std::set<int64_t>& ourPids);

}  // namespace pelio
