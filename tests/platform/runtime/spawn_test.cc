#include "platform/runtime/spawn.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>

#include "platform/core/knob.h"
#include "tests/platform/runtime/test_time.h"

namespace plat::rt {
namespace {

using test::msSince;
using test::SteadyClock;

// A pipe whose read end gathers a child's output.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    closeWrite();
    if (read >= 0) close(read);
  }
  void closeWrite() {
    if (write >= 0) close(write);
    write = -1;
  }
  std::string drain() {
    closeWrite();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int read = -1;
  int write = -1;
};

Process mustSpawn(const std::string& path, const std::vector<std::string>& args, int out = -1, int err = -1) {
  auto result = spawn(path, args, out, err);
  if (auto* e = std::get_if<Error>(&result)) ADD_FAILURE() << e->description();
  return std::move(std::get<Process>(result));
}

TEST(RtSpawn, ReportsTheExitStatusOnceReaped) {
  struct Case {
    const char* script;
    ExitStatus status;
  };
  const Case cases[] = {{"exit 0", {0, 0}}, {"exit 7", {7, 0}}, {"kill -KILL $$", {0, SIGKILL}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Process p = mustSpawn("/bin/sh", {"-c", c.script});
    EXPECT_GT(p.pid(), 0);
    auto status = p.waitExit(5.0);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    EXPECT_FALSE(p.isRunning());
    EXPECT_EQ(p.waitExit(0.0), status);  // kept after the reap
  }
}

TEST(RtSpawn, PassesArgumentsWithoutAShellAndRedirectsOutput) {
  Pipe out;
  Process p = mustSpawn("/bin/echo", {"$HOME", "a b", "*"}, out.write);
  EXPECT_EQ(out.drain(), "$HOME a b *\n");
  EXPECT_EQ(p.waitExit(5.0), (ExitStatus{0, 0}));

  // stdout onto stderr and stderr onto stdout: the swap must not clobber.
  Pipe a, b;
  Process swapped = mustSpawn("/bin/sh", {"-c", "echo to-out; echo to-err >&2"}, a.write, b.write);
  EXPECT_EQ(swapped.waitExit(5.0), (ExitStatus{0, 0}));
  EXPECT_EQ(a.drain(), "to-out\n");
  EXPECT_EQ(b.drain(), "to-err\n");
}

TEST(RtSpawn, TheChildGetsDefaultSignalsAnEmptyMaskAndNoStrayDescriptors) {
  // This process ignores SIGPIPE (the test main), SIGTERM and SIGINT, and
  // blocks SIGUSR1 on this thread; none of it may reach the child.
  signal(SIGTERM, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);

  Pipe out;
  Process p = mustSpawn("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, out.write);
  std::string text = out.drain();
  EXPECT_EQ(p.waitExit(5.0), (ExitStatus{0, 0}));
  std::istringstream lines(text);
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    if (line.rfind("SigBlk:", 0) == 0) {
      EXPECT_EQ(mask, 0u) << line;
      ++seen;
    }
    if (line.rfind("SigIgn:", 0) == 0) {
      for (int s : {SIGPIPE, SIGTERM, SIGINT}) EXPECT_EQ(mask & (1ull << (s - 1)), 0u) << line << " signal " << s;
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2) << text;

  Pipe fds;
  Process ls = mustSpawn("/bin/ls", {"/proc/self/fd"}, fds.write);
  std::string listing = fds.drain();
  EXPECT_EQ(ls.waitExit(5.0), (ExitStatus{0, 0}));
  // 0, 1, 2, the directory ls itself reads, and whatever this process was
  // given without close-on-exec by whoever started it.
  size_t inherited = 0;
  for (int fd = 3; fd < 1024; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ++inherited;
  }
  EXPECT_EQ(static_cast<size_t>(std::count(listing.begin(), listing.end(), '\n')), 4 + inherited) << listing;
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
}

TEST(RtSpawn, TerminateSendsSigtermWithoutWaiting) {
  signal(SIGTERM, SIG_IGN);  // ours; the child still gets the default
  Process p = mustSpawn("/bin/sleep", {"10"});
  EXPECT_TRUE(p.isRunning());
  EXPECT_EQ(p.waitExit(0.05), std::nullopt);
  auto start = SteadyClock::now();
  p.terminate();
  EXPECT_LT(msSince(start), 200.0);
  auto status = p.waitExit(5.0);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_FALSE(status->exited());
  p.terminate();  // reaped: no effect, and no stray signal to a reused pid
}

TEST(RtSpawn, DroppingARunningChildTerminatesItWithoutBlocking) {
  pid_t pid;
  auto start = SteadyClock::now();
  {
    Process p = mustSpawn("/bin/sleep", {"10"});
    pid = p.pid();
  }
  EXPECT_LT(msSince(start), 500.0);
  // Reaped in the background: the pid disappears entirely (no zombie).
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(RtSpawn, ErrorsCarryErrnoAndItsText) {
  auto missing = spawn("/nonexistent/pelio-helper", {});
  ASSERT_TRUE(std::holds_alternative<Error>(missing));
  const Error& e = std::get<Error>(missing);
  EXPECT_EQ(e.domain, "posix");
  EXPECT_EQ(e.code, ENOENT);
  EXPECT_EQ(e.text, strerror(ENOENT));

  knob::set("rt.spawn.fail", "13", 1);
  auto failed = spawn("/bin/true", {});
  ASSERT_TRUE(std::holds_alternative<Error>(failed));
  EXPECT_EQ(std::get<Error>(failed).code, EACCES);
  EXPECT_EQ(std::get<Error>(failed).text, strerror(EACCES));
  // One use only: the next spawn works.
  Process ok = mustSpawn("/bin/true", {});
  EXPECT_EQ(ok.waitExit(5.0), (ExitStatus{0, 0}));
}

TEST(RtSpawn, AnIgnoredSigchldStillLeavesTheStatusToUs) {
  // With SIGCHLD ignored the kernel would reap the child itself.
  signal(SIGCHLD, SIG_IGN);
  Process p = mustSpawn("/bin/sh", {"-c", "exit 5"});
  EXPECT_EQ(p.waitExit(5.0), (ExitStatus{5, 0}));
}

TEST(RtSpawn, MovedProcessKeepsTheChild) {
  Process a = mustSpawn("/bin/sh", {"-c", "exit 4"});
  Process b = std::move(a);
  EXPECT_EQ(b.waitExit(5.0), (ExitStatus{4, 0}));
  EXPECT_FALSE(a.isRunning());  // NOLINT: moved-from is empty by design
}

}  // namespace
}  // namespace plat::rt
