#include "bench/support/process_cpu.h"

#include <unistd.h>

#include <sstream>
#include <string>

#include "platform/core/file_io.h"

namespace pelio::bench {

std::optional<double> cpuSecondsOf(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto stat = plat::readSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  // The command name in parentheses may hold spaces and parentheses of its
  // own; the fields counted from the last ')' do not.
  const size_t close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  // After the name: state (field 3) ... utime (14), stime (15), in clock ticks.
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  long long user = 0, system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace pelio::bench
