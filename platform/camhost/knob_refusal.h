#pragma once

// The framework's refusal knobs: "fail:<text>" refuses with that text, plain
// "fail" (any other value but "0") with a generic one. Counts down one use.

#include <optional>
#include <string_view>

#include "platform/core/error.h"

namespace plat::camhost {

std::optional<Error> knobRefusal(std::string_view name);

}  // namespace plat::camhost
