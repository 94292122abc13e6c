/*
 * Runs platctl or a forked function as a second process and hands its exit status, and for platctl
 * its output, back to the test. platctl() reads the child's output to the end and then collects it
 * with waitChild, which forked children use too. ReadyPipe and eventually() let a test wait for
 * another process or thread without fixed sleeps.
 */
#include "tests/platform/desktop/desk_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace plat::desk::test {

ToolResult platctl(const std::vector<std::string>& words) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the spawned tool; the copy that dup2 makes on
  // descriptor 1 does not carry the flag and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> all{PLATCTL_PATH};
  all.insert(all.end(), words.begin(), words.end());
  std::vector<char*> argv;
  // argv points into the strings of all, which must not change until the spawn is done.
  for (auto& w : all) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, PLATCTL_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to be closed, or the read loop would never see the end of the
  // output.
  close(out[1]);
  ToolResult result;
  if (rc != 0) {
    close(out[0]);
    return result;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) result.out.append(buf, size_t(n));
  close(out[0]);
  // Waiting comes after reading: a child blocked on a full pipe would never exit.
  result.status = waitChild(pid);
  return result;
}

pid_t forkChild(const std::function<int()>& fn) {
  pid_t pid = fork();
  // _exit skips the exit handlers and static destructors inherited from the test process.
  if (pid == 0) _exit(fn());
  return pid;
}

int waitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ReadyPipe::ReadyPipe() {
  if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
}
ReadyPipe::~ReadyPipe() {
  close(fds_[0]);
  close(fds_[1]);
}
void ReadyPipe::signal() {
  char c = 1;
  (void)!write(fds_[1], &c, 1);
}
bool ReadyPipe::wait(int timeoutMs) {
  pollfd p{fds_[0], POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return false;
  char c;
  return read(fds_[0], &c, 1) == 1;
}

bool eventually(const std::function<bool()>& pred, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline catches a condition that came true during the final sleep.
  return pred();
}

VirtualDisplayDescriptor pelioDescriptor(uint32_t serial) {
  VirtualDisplayDescriptor d;
  d.name = "Pelio";
  d.maxPixelsWide = 3840;
  d.maxPixelsHigh = 2160;
  d.sizeInMillimeters = Size{384, 216};
  d.vendorID = 0x5045;
  d.productID = 0x5350;
  d.serialNum = serial;
  return d;
}

}  // namespace plat::desk::test
