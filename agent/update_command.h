#pragma once

// The update command: replaces the agent's own bundle with a candidate that
// satisfies the running code's designated requirement, then ends the agent.

#include <string>

#include "platform/core/value.h"

namespace pelio {

plat::Dict cmdUpdate(const plat::Dict& args);

}  // namespace pelio
