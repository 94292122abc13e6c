#pragma once

// The process's argument list, element 0 the program path: what the entry,
// `Paths` and the `Agent` constructor read their options from.

#include <string>
#include <string_view>
#include <vector>

namespace pelio {

// Sets the list the rest of the agent reads. Call it once, before any thread
// starts and before the first read; the entry passes argv, tests pass their
// own options. Without a call the list is read from /proc/self/cmdline.
void setCommandLine(std::vector<std::string> args);

const std::vector<std::string>& commandLine();

// Whether some element equals `name` exactly (no prefix, no "=value" form).
bool hasArgument(const std::vector<std::string>& args, std::string_view name);

}  // namespace pelio
