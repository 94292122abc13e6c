#include "platform/runtime/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/core/knob.h"
#include "platform/core/unique_fd.h"
#include "platform/runtime/global_queue.h"

extern char** environ;

namespace plat::rt {
namespace {

constexpr char kSpawnFailKnob[] = "rt.spawn.fail";
// How long a dropped child gets after SIGTERM before SIGKILL.
constexpr int kOrphanGraceMs = 5000;

// glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, so call the kernel
// directly.
int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int pidfd, int signo) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0)); }

Error posixError(int err) { return Error{"posix", err, std::strerror(err)}; }

// Reaps the child behind pidfd if it has ended; true and the status then.
bool reapIfEnded(int pidfd, bool block, ExitStatus& out) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int flags = WEXITED | (block ? 0 : WNOHANG);
  int rc;
  do {
    rc = waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, flags);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // ECHILD: someone else reaped it (SIGCHLD ignored, or a stray waitpid);
    // it is gone either way.
    out = ExitStatus{};
    return errno == ECHILD;
  }
  if (info.si_pid == 0) return false;  // WNOHANG, still running
  if (info.si_code == CLD_EXITED) {
    out = ExitStatus{info.si_status, 0};
  } else {
    out = ExitStatus{0, info.si_status};
  }
  return true;
}

bool waitReadable(int fd, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }
}

// With SIGCHLD ignored the kernel reaps children itself and we could never
// read an exit status.
void ensureChildrenAreReapable() {
  struct sigaction current;
  if (sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    signal(SIGCHLD, SIG_DFL);
  }
}

}  // namespace

Process::Process(Process&& o) noexcept : pid_(o.pid_), pidfd_(o.pidfd_), status_(o.status_) {
  o.pid_ = -1;
  o.pidfd_ = -1;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    reset();
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    status_ = o.status_;
    o.pid_ = -1;
    o.pidfd_ = -1;
  }
  return *this;
}

Process::~Process() { reset(); }

void Process::reset() {
  if (pidfd_ < 0) return;
  int fd = pidfd_;
  pidfd_ = -1;
  ExitStatus ignored;
  if (reapIfEnded(fd, false, ignored)) {
    close(fd);
    return;
  }
  pidfdSignal(fd, SIGTERM);
  // Reap in the background so the destroying thread never blocks; a child
  // that ignores SIGTERM gets SIGKILL after the grace period.
  globalQueue(Qos::utility).async([fd] {
    ExitStatus status;
    if (!waitReadable(fd, kOrphanGraceMs)) pidfdSignal(fd, SIGKILL);
    reapIfEnded(fd, true, status);
    close(fd);
  });
}

bool Process::isRunning() {
  if (pidfd_ < 0) return false;
  ExitStatus status;
  if (reapIfEnded(pidfd_, false, status)) {
    status_ = status;
    close(pidfd_);
    pidfd_ = -1;
    return false;
  }
  return true;
}

void Process::terminate() {
  if (pidfd_ >= 0) pidfdSignal(pidfd_, SIGTERM);
}

void Process::kill() {
  if (pidfd_ >= 0) pidfdSignal(pidfd_, SIGKILL);
}

std::optional<ExitStatus> Process::waitExit(double timeoutSeconds) {
  if (pidfd_ < 0) return status_;
  double ms = timeoutSeconds > 0 ? timeoutSeconds * 1000.0 : 0.0;
  if (ms > 1e9) ms = 1e9;
  if (!waitReadable(pidfd_, static_cast<int>(ms))) return std::nullopt;
  ExitStatus status;
  if (!reapIfEnded(pidfd_, true, status)) return std::nullopt;
  status_ = status;
  close(pidfd_);
  pidfd_ = -1;
  return status_;
}

std::variant<Process, Error> spawn(const std::string& path, const std::vector<std::string>& args, int outFd,
                                   int errFd) {
  if (auto failure = knob::takeInt(kSpawnFailKnob)) return posixError(static_cast<int>(*failure));
  ensureChildrenAreReapable();

  // Copies above 2, so that dup2 onto 1 and 2 never clobbers a source that
  // is itself 1 or 2, and so that dup2 always clears close-on-exec.
  UniqueFd out(outFd >= 0 ? fcntl(outFd, F_DUPFD_CLOEXEC, 3) : -1);
  UniqueFd err(errFd >= 0 ? fcntl(errFd, F_DUPFD_CLOEXEC, 3) : -1);
  if ((outFd >= 0 && out.get() < 0) || (errFd >= 0 && err.get() < 0)) return posixError(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out.get() >= 0) posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
  if (err.get() >= 0) posix_spawn_file_actions_adddup2(&actions, err.get(), 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // SIG_IGN survives exec; the child must be killable and see broken pipes.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argvStore;
  argvStore.reserve(args.size() + 1);
  argvStore.push_back(path);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t child = -1;
  int rc = posix_spawn(&child, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return posixError(rc);

  // The child stays a zombie until we reap it, so its pid cannot be reused
  // before the pidfd holds it.
  int pidfd = pidfdOpen(child);
  if (pidfd < 0) {
    int e = errno;
    ::kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return posixError(e);
  }
  return Process(child, pidfd);
}

}  // namespace plat::rt
