#include "platform/runtime/process_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>

namespace plat::rt {
namespace {
// 0: no override (no process has pid 0 as its parent here).
std::atomic<pid_t> gParentOverride{0};
}  // namespace

pid_t pid() { return getpid(); }

uid_t uid() { return getuid(); }

std::string osVersionString() {
  utsname u{};
  if (uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release + " " + u.version;
}

int processorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

pid_t parentPid() {
  pid_t o = gParentOverride.load(std::memory_order_relaxed);
  return o != 0 ? o : getppid();
}

void setParentPidOverride(std::optional<pid_t> ppid) {
  gParentOverride.store(ppid && *ppid != 0 ? *ppid : 0, std::memory_order_relaxed);
}

}  // namespace plat::rt
