#pragma once

// Thread names. The kernel keeps at most 15 characters (pthread_setname_np
// fails with ERANGE beyond), so the kernel name is the label cut to 15 while
// our wrappers keep the full label per thread.

#include <string>
#include <string_view>

namespace plat::rt {

// Names the calling thread: full label kept, kernel name truncated.
void setCurrentThreadName(std::string_view label);
// The full label of the calling thread ("" when never named).
const std::string& currentThreadName();
// The first 15 characters, as the kernel gets them.
std::string kernelThreadName(std::string_view label);

}  // namespace plat::rt
