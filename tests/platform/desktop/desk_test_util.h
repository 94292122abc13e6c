#pragma once

// Helpers of the desktop tests: other processes that share the test's
// desktop, either platctl or a forked child running a function, and the
// descriptor of a virtual display like the agent's.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/desktop/virtual_display.h"

namespace plat::desk::test {

struct ToolResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
};

// Runs platctl with the given words against this process's desktop.
ToolResult platctl(const std::vector<std::string>& words);

// Forks a child that runs fn and exits with its result (0..255). Fork
// before this process starts threads when the child uses the runtime.
pid_t forkChild(const std::function<int()>& fn);
// Waits for a child and gives its exit status (-1 when killed).
int waitChild(pid_t pid);

// A pipe the child uses to say "ready" before it is killed.
class ReadyPipe {
 public:
  ReadyPipe();
  ~ReadyPipe();
  void signal();                      // child side
  bool wait(int timeoutMs = 5000);    // parent side
 private:
  int fds_[2];
};

// A 3840 x 2160-pixel descriptor with the agent's identity and `serial`.
VirtualDisplayDescriptor pelioDescriptor(uint32_t serial = 1);

// Polls pred every 5 ms until it holds or timeoutMs passes.
bool eventually(const std::function<bool()>& pred, int timeoutMs = 3000);

}  // namespace plat::desk::test
