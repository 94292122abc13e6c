#pragma once

// Child processes: posix_spawn without a shell. In the child SIGPIPE, SIGTERM
// and SIGINT are reset to their default action (SIG_IGN survives exec) and
// the signal mask is cleared. stdin is /dev/null; the environment is ours.
// The child is tracked through a pidfd, so there is no pid-reuse race, and
// reaped exactly once.
//
// Process is owned by one thread at a time (not thread-safe by itself).

#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

#include "platform/core/error.h"

namespace plat::rt {

struct ExitStatus {
  int code = 0;    // exit status when the child exited, else 0
  int signal = 0;  // terminating signal, else 0
  bool exited() const { return signal == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A still-running child gets SIGTERM; it is reaped in the background,
  // without blocking the destroying thread.
  ~Process();

  pid_t pid() const { return pid_; }
  bool isRunning();
  // SIGTERM; does not wait. No effect once the child is reaped.
  void terminate();
  // SIGKILL; does not wait.
  void kill();
  // The child's end within the timeout (reaping it), or nullopt.
  std::optional<ExitStatus> waitExit(double timeoutSeconds);

 private:
  friend std::variant<Process, Error> spawn(const std::string&, const std::vector<std::string>&,
                                            int, int);
  Process(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void reset();

  pid_t pid_ = -1;
  int pidfd_ = -1;  // owned; -1 once reaped
  std::optional<ExitStatus> status_;
};

// Runs `path` with `args` (not including argv[0], which is `path`). outFd and
// errFd become the child's stdout and stderr; -1 keeps ours. Errors: domain
// "posix", code errno, text strerror. Knob "rt.spawn.fail=<errno>" fails the
// next spawn with that errno.
std::variant<Process, Error> spawn(const std::string& path, const std::vector<std::string>& args,
                                   int outFd = -1, int errFd = -1);

}  // namespace plat::rt
