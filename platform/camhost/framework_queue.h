#pragma once

// The framework's own serial queue: every call into a source runs on it when
// the provider has no client queue. Process-wide, made on first use.

#include "platform/runtime/queue.h"

namespace plat::camhost {

rt::Queue frameworkQueue();

}  // namespace plat::camhost
