#pragma once

// Text forms of display values in logs and results: a rectangle as
// "(0.0, 0.0, 800.0, 600.0)", each number the shortest decimal that reads
// back, always with a fractional part (the agent's numberText).
//
// Stateless; any thread.

#include <string>

#include "platform/core/geometry.h"

namespace pelio {

std::string rectText(const plat::Rect& r);

}  // namespace pelio
