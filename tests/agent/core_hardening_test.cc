// The agent core under a hostile or careless host: a stderr nobody reads,
// text that would forge log lines, directories left open to others, command
// names that are not ASCII, and an exit whose steps all take their time.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/command_file.h"
#include "agent/command_line.h"
#include "agent/ensure_dir.h"
#include "agent/exit.h"
#include "agent/log.h"
#include "agent/stderr_copy.h"
#include "agent/watchdog.h"
#include "platform/core/unique_fd.h"
#include "platform/runtime/exit.h"
#include "platform/runtime/promise.h"
#include "tests/support/files.h"
#include "tests/support/test_env.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A pipe nobody reads, filled up: every further write would block.
struct FullPipe {
  plat::UniqueFd readEnd;
  plat::UniqueFd writeEnd;

  FullPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    readEnd = plat::UniqueFd(fds[0]);
    writeEnd = plat::UniqueFd(fds[1]);
    int fl = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, fl | O_NONBLOCK);
    while (::write(fds[1], "x", 1) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, fl);  // handed over blocking, as a host's pipe is
  }

  // Everything waiting in the pipe.
  std::string drain() const {
    ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    return all;
  }
};

TEST(StderrCopy, DropsWhatAFullPipeCannotTakeAndCountsIt) {
  FullPipe pipe;
  ASSERT_TRUE(pipe.writeEnd);
  StderrCopy copy(pipe.writeEnd.get());
  auto began = Clock::now();
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(copy.write("line\n"), 0u);
  EXPECT_LT(secondsSince(began), 5.0);  // would block for ever without O_NONBLOCK
  EXPECT_EQ(copy.dropped(), 1000u);
  std::string before = pipe.drain();
  EXPECT_EQ(before.find("line"), std::string::npos);
  EXPECT_EQ(copy.write("back\n"), 1000u);
  EXPECT_EQ(copy.dropped(), 0u);
  EXPECT_EQ(pipe.drain(), "back\n");
}

TEST(StderrCopy, ALineCutByTheFullPipeIsEndedBeforeTheNext) {
  FullPipe pipe;
  StderrCopy copy(pipe.writeEnd.get());
  pipe.drain();
  // Larger than the pipe: the first part goes, the rest is dropped.
  std::string huge(1 << 20, 'h');
  huge.push_back('\n');
  EXPECT_EQ(copy.write(huge), 0u);
  EXPECT_EQ(copy.dropped(), 1u);
  std::string cut = pipe.drain();
  EXPECT_FALSE(cut.empty());
  EXPECT_EQ(cut.find('\n'), std::string::npos);
  EXPECT_EQ(copy.write("next\n"), 1u);
  EXPECT_EQ(pipe.drain(), "\nnext\n");
}

// The process's own stderr is the full pipe: log() must return, and the
// agent log must keep every line plus the count once stderr drains.
class StderrNobodyReads : public testing::Test {
 protected:
  void SetUp() override {
    root_ = pelio::test::makeTempDir("core");
    setCommandLine({"core_hardening_test", "--logs", (root_ / "logs").string()});
    saved_ = plat::UniqueFd(::dup(STDERR_FILENO));
    ASSERT_TRUE(pipe_.writeEnd);
    ::dup2(pipe_.writeEnd.get(), STDERR_FILENO);
  }
  void TearDown() override {
    ::dup2(saved_.get(), STDERR_FILENO);
    plat::rt::setExitHook(nullptr);
  }
  std::string agentLogText() {
    agentLog().drain(5.0);
    return pelio::test::readFile(root_ / "logs/agent.log");
  }

  fs::path root_;
  plat::UniqueFd saved_;
  FullPipe pipe_;
};

TEST_F(StderrNobodyReads, LogNeverWaitsAndTheFileKeepsEveryLine) {
  plat::rt::Latch done;
  // `done` by value: its state outlives whichever side lets go last.
  std::thread([done] {
    for (int i = 0; i < 2000; ++i) log("line " + std::to_string(i));
    done.countDown();
  }).detach();
  ASSERT_TRUE(done.wait(10.0)) << "log() blocked on a stderr nobody reads";
  std::string text = agentLogText();
  EXPECT_EQ(pelio::test::countOf(text, "] line "), 2000);
  EXPECT_EQ(text.find(kStderrDroppedLine), std::string::npos);
  pipe_.drain();
  log("after");
  text = agentLogText();
  EXPECT_NE(text.find(std::string(kStderrDroppedLine) + "2000\n"), std::string::npos) << text.substr(text.size() - 300);
  EXPECT_NE(pipe_.drain().find("] after\n"), std::string::npos);
}

TEST_F(StderrNobodyReads, AWatchdogStillExitsWith70) {
  plat::rt::Promise<int> status;
  plat::rt::setExitHook([status](int s) { status.fulfill(s); });
  Watchdog w(0.1, "core test");
  EXPECT_EQ(status.wait(5.0), std::optional<int>(kWatchdogExitStatus));
  EXPECT_NE(agentLogText().find("WATCHDOG: core test exceeded 0 s"), std::string::npos);
}

TEST(LogText, ControlCharactersAreEscaped) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text / ü", "plain text / ü"},
      {"id\n2026-01-01T00:00:00.000Z [1] forged", "id\\n2026-01-01T00:00:00.000Z [1] forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x01\x1f\x7f", "\\u0001\\u001f\\u007f"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeLogText(c.in), c.out) << c.in;
}

TEST(LogText, ANewlineInACommandNameStaysOnItsLine) {
  fs::path root = pelio::test::makeTempDir("core");
  setCommandLine({"core_hardening_test", "--logs", (root / "logs").string()});
  log("command x: a\nb {}");
  ASSERT_TRUE(agentLog().drain(5.0));
  std::string text = pelio::test::readFile(root / "logs/agent.log");
  EXPECT_EQ(pelio::test::countOf(text, "\n"), 1) << text;
  EXPECT_NE(text.find("command x: a\\nb {}"), std::string::npos) << text;
}

TEST(TightenOwnDir, OnlyARealDirectoryOfOursIsMadePrivate) {
  fs::path root = pelio::test::makeTempDir("core");
  struct Case {
    const char* name;
    mode_t mode;
    bool link;
    bool tightened;
    mode_t after;
  } cases[] = {
      {"open", 0777, false, true, 0700},
      {"group", 0770, false, true, 0700},
      {"other", 0703, false, true, 0700},
      {"private", 0700, false, false, 0700},
      {"readable", 0755, false, false, 0755},
      {"link", 0777, true, false, 0777},
  };
  for (const auto& c : cases) {
    fs::path dir = root / c.name;
    fs::path real = c.link ? root / (std::string(c.name) + ".target") : dir;
    fs::create_directories(real);
    ::chmod(real.c_str(), c.mode);
    if (c.link) fs::create_directory_symlink(real, dir);
    EXPECT_EQ(tightenOwnDir(dir), c.tightened) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after) << c.name;
    EXPECT_EQ(privateDirProblem(dir).has_value(), c.link || (c.after & 022) != 0) << c.name;
  }
  EXPECT_FALSE(tightenOwnDir(root / "missing"));
}

TEST(FirstCommandName, IsWhatTheSortPutsFirst) {
  std::vector<std::vector<std::string>> lists = {
      {"b.cmd.json", "a.cmd.json", "c.cmd.json"},
      {"Z.cmd.json", "a.cmd.json"},
      // Canonically equal: the first one given wins, as in the stable sort.
      {"\xc3\xa9.cmd.json", "e\xcc\x81.cmd.json"},
      {"e\xcc\x81.cmd.json", "\xc3\xa9.cmd.json", "f.cmd.json"},
      {"\xc3\xa9.cmd.json", "f.cmd.json", "e.cmd.json"},
      {"\xff.cmd.json", "z.cmd.json"},
      {"same.cmd.json", "same.cmd.json"},
      {"only.cmd.json"},
  };
  for (const auto& names : lists) {
    auto sorted = names;
    sortCommandNames(sorted);
    auto first = firstCommandName(names);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(names[*first], sorted.front());
  }
  EXPECT_FALSE(firstCommandName({}).has_value());
}

// Every step of the exit taking all the time it may: a retirement that
// overruns its own bound, an event log that drains to its deadline and a
// stdout whose reader has stopped. The caller still waits 0.9 s at most;
// the bound below adds 0.2 s for a loaded machine. One after the other the
// steps would take 1.1 s and more; the hung retirement alone takes 3 s, which
// is the case no load can hide.
TEST(ExitBudget, TheCallerWaitsAtMostNineTenthsOfASecond) {
  ::signal(SIGPIPE, SIG_IGN);
  fs::path root = pelio::test::makeTempDir("core");
  setCommandLine({"core_hardening_test", "--logs", (root / "logs").string()});
  log("before the exit");
  struct Case {
    const char* what;
    double retireSeconds;
  } cases[] = {{"retirement within its bound", kRetireSeconds}, {"retirement that hangs", 3.0}};
  for (const auto& c : cases) {
    plat::rt::Promise<int> status;
    plat::rt::setExitHook([status](int s) { status.fulfill(s); });
    setExitSteps({.retireLiveDisplay = [s = c.retireSeconds] { std::this_thread::sleep_for(std::chrono::duration<double>(s)); },
                  .drainEventLog = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }});
    // stdout into a full pipe with more waiting in its buffer: the flush blocks.
    std::fflush(stdout);
    plat::UniqueFd savedOut(::dup(STDOUT_FILENO));
    FullPipe pipe;
    ::dup2(pipe.writeEnd.get(), STDOUT_FILENO);
    std::string filler(4096, 'f');
    std::fputs(filler.c_str(), stdout);

    auto began = Clock::now();
    exitCaptureAgent(3);
    double waited = secondsSince(began);

    ::dup2(savedOut.get(), STDOUT_FILENO);
    pipe.readEnd.reset();  // the abandoned flush fails with EPIPE and lets go of stdout
    EXPECT_EQ(status.wait(0.0), std::optional<int>(3)) << c.what;
    EXPECT_LE(waited, kExitBudgetSeconds + 0.2) << c.what;
    EXPECT_GE(waited, kRetireSeconds - 0.05) << c.what << ": the retirement gets its time";
  }
  setExitSteps({});
  plat::rt::setExitHook(nullptr);
  std::clearerr(stdout);
}

}  // namespace
}  // namespace pelio
