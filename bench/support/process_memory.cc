/*
 * Picks the resident and peak sizes out of a process's /proc status text.
 */
#include "bench/support/process_memory.h"

#include <sstream>
#include <string>

#include "platform/core/file_io.h"

namespace pelio::bench {

std::optional<ProcessMemory> memoryOf(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto status = plat::readSmallFile("/proc/" + std::to_string(pid) + "/status", 16384);
  if (!status) return std::nullopt;
  // Lines such as "VmRSS:	  14420 kB".
  std::optional<double> resident, peak;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string key;
    double kB = 0;
    // Lines without a number in second place, such as "Name:", are passed over.
    if (!(fields >> key >> kB)) continue;
    if (key == "VmRSS:") resident = kB / 1024;
    if (key == "VmHWM:") peak = kB / 1024;
  }
  // A zombie still has a status file but no Vm lines, so it gives nullopt.
  if (!resident || !peak) return std::nullopt;
  return ProcessMemory{*resident, *peak};
}

}  // namespace pelio::bench
