#pragma once

// The CPU time another process has used so far, for a benchmark that runs
// the program it measures as a child (the agent) and compares its cost per
// frame with a benchmark that measures itself.
//
//   auto before = cpuSecondsOf(agent.pid());
//   ... stream for a while ...
//   auto after = cpuSecondsOf(agent.pid());   // both: user + system seconds
//
// Threads: any; it only reads /proc.

#include <sys/types.h>

#include <optional>

namespace pelio::bench {

// User + system CPU seconds of every thread of `pid` so far; nullopt when
// the process is gone or its /proc entry cannot be read.
std::optional<double> cpuSecondsOf(pid_t pid);

}  // namespace pelio::bench
