#pragma once

#include <optional>
#include <string>

#include "platform/core/value.h"

namespace pelio {

// The stamp compiled in from the build (PELIO_BUILD_STAMP), else the main
// bundle's "PSBuildID" when it is a string, else "?". Read afresh each call.
std::string buildID();

// The rule itself, for tests: the compiled stamp, else the info dictionary's
// "PSBuildID" string, else "?".
std::string buildID(const std::optional<std::string>& compiled, const plat::Value& info);

// The stamp compiled into this build, if any.
std::optional<std::string> compiledBuildID();

}  // namespace pelio
