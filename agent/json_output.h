#pragma once

// Result dictionaries as text: compact for log lines and events, pretty for
// the host's result files. Keys sorted, "/" written as "\/".

#include <filesystem>
#include <string>

#include "platform/core/value.h"

namespace pelio {

// Compact JSON of a dict or list; any other value (a plain string, a
// non-finite number inside, bytes) gives its description() instead.
std::string jsonString(const plat::Value& value);

// Pretty JSON (or the description, as above) written to `file` + ".tmp"
// (a symlink or anything but a regular file there is left alone and
// nothing is written) and renamed over `file`, so a reader
// sees the old or the new file whole. Failures are ignored; a failed rename
// can leave the temporary file behind.
void writeJSON(const plat::Value& value, const std::filesystem::path& file);

}  // namespace pelio
