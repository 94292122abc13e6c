#pragma once

// The resident memory of another process, now and at its peak, for a
// benchmark that runs the program it measures as a child (the agent).
//
//   ProcessMemory m = memoryOf(agent.pid());
//   if (m.ok()) printf("%.1f MB now, %.1f MB at most\n", m.residentMB, m.peakMB);
//
// Threads: any; it only reads /proc.

#include <sys/types.h>

#include <optional>

namespace pelio::bench {

struct ProcessMemory {
  double residentMB = 0;  // VmRSS
  double peakMB = 0;      // VmHWM: the highest resident size so far
};

// nullopt when the process is gone or its /proc entry cannot be read.
std::optional<ProcessMemory> memoryOf(pid_t pid);

}  // namespace pelio::bench
