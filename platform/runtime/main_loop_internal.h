#pragma once

// Internal to the runtime: one serving pass of the main loop, telling why it
// ended (the application object needs to tell a stop from a timeout).

#include <functional>

namespace plat::rt {

enum class LoopEnd { predicate, timeout, stopped };

// Main thread only. pred may be null; it is tested after every block, and
// every millisecond as well with pollPredicate (for tests waiting on other
// threads; the product loop must not wake that often).
LoopEnd serveMainLoop(const std::function<bool()>* pred, double timeoutSeconds, bool pollPredicate);

}  // namespace plat::rt
