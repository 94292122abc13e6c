#pragma once

// The "modes" command: a probe of virtual-display settings. For each
// candidate configuration it creates a virtual display, lets it settle into
// its wanted mode, records what happened and destroys it again.
//
// Threads: the command's task; one display at a time.

#include <functional>

#include "platform/core/value.h"

namespace pelio {

// {"results": [...]}, one entry per candidate ("candidates", else the six
// built-in ones). `cancelled` is the settling's cancellation test (the
// agent is stopping or its host has gone).
plat::Dict cmdModes(const plat::Dict& args, const std::function<bool()>& cancelled);

}  // namespace pelio
