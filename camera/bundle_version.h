#pragma once

#include <string>

namespace pelio::camera {

// "CFBundleVersion" of the running program's bundle when it is a string,
// else "?": the extension's build as it reports it.
std::string bundleVersion();

}  // namespace pelio::camera
