// The real pelio-capture driven through its control directory and signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <regex>
#include <utility>
#include <thread>

#include "agent/command_file.h"
#include "agent/watchdog.h"
#include "platform/core/unique_fd.h"
#include "platform/json/json_parser.h"
#include "tests/support/agent_process.h"

namespace pelio::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

plat::Value resultOf(const AgentProcess& a, const std::string& id) {
  auto parsed = plat::json::parse(readFile(a.ctl() / (id + ".result.json")));
  return parsed.value.value_or(plat::Value());
}

// The agent up and polling: its start line is in the log.
void startAgent(AgentProcess& a, std::vector<std::string> extra = {}) {
  ASSERT_TRUE(a.start(std::move(extra)));
  ASSERT_TRUE(a.waitForLog("agent start build=", 3.0)) << a.stdErr();
}

TEST(AgentProcess, StartLineAndDirectories) {
  AgentProcess a;
  startAgent(a);
  std::string log = a.agentLog();
  std::string bundle = fs::path(AgentProcess::program()).parent_path().parent_path().parent_path().string();
  std::string line = log.substr(0, log.find('\n'));
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(line, parts,
                               std::regex(R"(\S+ \[(\d+)\] agent start build=(\S+) bundle=(.+) preflight=(true|false) signing=(\{.*\}))")))
      << line;
  EXPECT_EQ(parts[1], std::to_string(a.pid()));
  EXPECT_TRUE(std::regex_match(parts[2].str(), std::regex("[0-9]{8}T[0-9]{6}Z-[0-9a-f]{7}"))) << parts[2];
  EXPECT_EQ(parts[3], bundle);
  auto signing = plat::json::parse(parts[5].str());
  ASSERT_TRUE(signing.value && signing.value->isDict()) << parts[5];
  EXPECT_TRUE(signing.value->find("identifier") != nullptr) << parts[5];
  EXPECT_EQ(signing.value->find("error"), nullptr) << parts[5];
  for (const fs::path& d : {a.logs(), a.support(), a.ctl(), a.tmp() / "results"}) EXPECT_TRUE(fs::is_directory(d)) << d;
  EXPECT_TRUE(fs::exists(a.logs() / "soak.log"));
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(3.0), 0);
}

TEST(AgentProcess, ClaimsInNameOrderOneAtATimeAndDefaultsTheId) {
  AgentProcess a;
  fs::create_directories(a.ctl());
  a.command("b.cmd.json", R"({"cmd":"nonsense-b"})");
  a.command("a.cmd.json", R"({"cmd":"nonsense-a","id":"first"})");
  startAgent(a);
  ASSERT_TRUE(a.waitForFile(a.ctl() / "b.result.json", 3.0));
  std::string log = a.agentLog();
  size_t first = log.find("command first: nonsense-a {}");
  size_t firstDone = log.find("command first done in ");
  size_t second = log.find("command b: nonsense-b {}");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, firstDone);
  EXPECT_LT(firstDone, second);
  EXPECT_TRUE(fs::exists(a.ctl() / "a.taken"));
  EXPECT_TRUE(fs::exists(a.ctl() / "b.taken"));
  EXPECT_FALSE(fs::exists(a.ctl() / "a.cmd.json"));

  plat::Value b = resultOf(a, "b");
  EXPECT_EQ(*b.find("id"), plat::Value("b"));
  EXPECT_EQ(*b.find("cmd"), plat::Value("nonsense-b"));
  EXPECT_EQ(*b.find("error"), plat::Value("unknown command nonsense-b"));
  EXPECT_TRUE(b.find("elapsedS")->isNumber());
  EXPECT_EQ(b.asDict()->size(), 4u);
  EXPECT_EQ(*resultOf(a, "first").find("id"), plat::Value("first"));
}

TEST(AgentProcess, BadCommandFilesGetALogLineAndNoResult) {
  struct Case {
    const char* name;
    const char* json;
    const char* resultId;
  } cases[] = {
      {"notjson.cmd.json", "this is not json", "notjson"},
      {"list.cmd.json", R"(["cmd","quit"])", "list"},
      {"number.cmd.json", R"({"cmd":7})", "number"},
      {"slash.cmd.json", R"({"cmd":"quit","id":"a/b"})", "a"},
      {"dot.cmd.json", R"({"cmd":"quit","id":"."})", "."},
      {"dotdot.cmd.json", R"({"cmd":"quit","id":".."})", ".."},
  };
  AgentProcess a;
  startAgent(a);
  for (const auto& c : cases) a.command(c.name, c.json);
  // A good file after them shows the loop moved on past each bad one.
  a.command("zz.cmd.json", R"({"cmd":"nonsense"})");
  ASSERT_TRUE(a.waitForFile(a.ctl() / "zz.result.json", 3.0));
  std::string log = a.agentLog();
  for (const auto& c : cases) {
    EXPECT_NE(log.find(std::string("bad command file ") + c.name), std::string::npos) << c.name;
    EXPECT_TRUE(fs::exists(a.ctl() / claimedName(c.name))) << c.name;
    EXPECT_FALSE(fs::exists(a.ctl() / (std::string(c.resultId) + ".result.json"))) << c.name;
  }
  EXPECT_EQ(countOf(log, "bad command file "), 6);
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(3.0), 0);
}

TEST(AgentProcess, ArgsThatAreNotAnObjectRunWithNone) {
  AgentProcess a;
  startAgent(a);
  a.command("x.cmd.json", R"({"cmd":"what","args":[1,2]})");
  ASSERT_TRUE(a.waitForFile(a.ctl() / "x.result.json", 3.0));
  EXPECT_NE(a.agentLog().find("command x: what {}"), std::string::npos);
  a.command("y.cmd.json", R"({"cmd":"status","args":{"k":"/v"}})");
  ASSERT_TRUE(a.waitForFile(a.ctl() / "y.result.json", 3.0));
  EXPECT_NE(a.agentLog().find(R"(command y: status {"k":"\/v"})"), std::string::npos);
  EXPECT_TRUE(resultOf(a, "y").find("pid") != nullptr) << "status answers with its arguments ignored";
  // Hidden names are command files too.
  a.command(".h.cmd.json", R"({"cmd":"what"})");
  ASSERT_TRUE(a.waitForFile(a.ctl() / ".h.result.json", 3.0));
  EXPECT_TRUE(fs::exists(a.ctl() / ".h.taken"));
}

// An id used again finds its claimed name taken: that file is never run,
// and the files after it still are.
TEST(AgentProcess, AFileWhoseClaimedNameExistsIsPassedOver) {
  AgentProcess a;
  fs::create_directories(a.ctl());
  std::ofstream(a.ctl() / "job.taken") << "earlier";
  a.command("job.cmd.json", R"({"cmd":"nonsense"})");
  a.command("later.cmd.json", R"({"cmd":"nonsense"})");
  startAgent(a);
  ASSERT_TRUE(a.waitForFile(a.ctl() / "later.result.json", 3.0));
  EXPECT_TRUE(fs::exists(a.ctl() / "job.cmd.json"));
  EXPECT_EQ(readFile(a.ctl() / "job.taken"), "earlier");
  EXPECT_FALSE(fs::exists(a.ctl() / "job.result.json"));
  a.command("last.cmd.json", R"({"cmd":"nonsense"})");
  EXPECT_TRUE(a.waitForFile(a.ctl() / "last.result.json", 3.0));
  EXPECT_TRUE(fs::exists(a.ctl() / "job.cmd.json"));
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(3.0), 0);
}

TEST(AgentProcess, SoakStartAndStop) {
  AgentProcess a;
  startAgent(a);
  a.command("s1.cmd.json", R"({"cmd":"soak-start"})");
  ASSERT_TRUE(a.waitForFile(a.ctl() / "s1.result.json", 3.0));
  EXPECT_EQ(*resultOf(a, "s1").find("soak"), plat::Value("started"));
  std::string flag = readFile(a.support() / "soak-enabled");
  EXPECT_EQ(flag.rfind("enabled 20", 0), 0u) << flag;
  EXPECT_EQ(flag.substr(flag.size() - 7), " +0000\n");
  a.command("s2.cmd.json", R"({"cmd":"soak-start"})");
  ASSERT_TRUE(a.waitForFile(a.ctl() / "s2.result.json", 3.0));
  a.command("s3.cmd.json", R"({"cmd":"soak-stop"})");
  ASSERT_TRUE(a.waitForFile(a.ctl() / "s3.result.json", 3.0));
  EXPECT_EQ(*resultOf(a, "s3").find("soak"), plat::Value("stopped"));
  EXPECT_FALSE(fs::exists(a.support() / "soak-enabled"));
  // Stopping again, with no flag file and no test running, still answers and notes it.
  a.command("s4.cmd.json", R"({"cmd":"soak-stop"})");
  ASSERT_TRUE(a.waitForFile(a.ctl() / "s4.result.json", 3.0));
  a.signal(SIGTERM);
  ASSERT_EQ(a.waitExit(3.0), 0);

  std::string events = a.eventLog();
  // Besides the soak stream's own line for its one start ("stream-started",
  // or "stream-start-failed" when the stop came first).
  EXPECT_EQ(countOf(events, "\n") - countOf(events, R"("kind":"stream-start)"), 3) << events;
  EXPECT_LE(countOf(events, R"("kind":"stream-start)"), 1) << events;
  EXPECT_EQ(countOf(events, R"({"build":")"), 1);
  EXPECT_NE(events.find(R"(","kind":"soak-start","pid":)" + std::to_string(a.pid()) + R"(,"preflight":)"),
            std::string::npos);
  EXPECT_EQ(countOf(events, R"({"kind":"soak-stop","pid":)" + std::to_string(a.pid()) + R"(,"reason":"command","ts":")"), 2);
}

TEST(AgentProcess, ASoakFlagAtStartResumesTheSoakTest) {
  AgentProcess a;
  fs::create_directories(a.support());
  std::ofstream(a.support() / "soak-enabled") << "anything";
  startAgent(a);
  a.signal(SIGTERM);
  ASSERT_EQ(a.waitExit(3.0), 0);
  std::string events = a.eventLog();
  EXPECT_EQ(countOf(events, R"("kind":"soak-start")"), 1);
  // It was running at the leave, which notes it.
  EXPECT_NE(events.find(R"("reason":"pelio-host is gone; the agent leaves with it")"), std::string::npos);
}

TEST(AgentProcess, QuitAnswersThenExitsHalfASecondLaterClaimingNothingMore) {
  AgentProcess a;
  startAgent(a);
  a.command("q.cmd.json", R"({"cmd":"quit"})");
  ASSERT_TRUE(a.waitForFile(a.ctl() / "q.result.json", 3.0));
  auto answered = Clock::now();
  a.command("r.cmd.json", R"({"cmd":"nonsense"})");
  EXPECT_FALSE(a.waitExit(0.3));
  auto status = a.waitExit(3.0);
  double after = std::chrono::duration<double>(Clock::now() - answered).count();
  EXPECT_EQ(status, 0);
  EXPECT_GT(after, 0.3);
  EXPECT_LT(after, 1.5);
  plat::Value q = resultOf(a, "q");
  EXPECT_EQ(*q.find("quit"), plat::Value(true));
  EXPECT_EQ(*q.find("cmd"), plat::Value("quit"));
  EXPECT_EQ(*q.find("id"), plat::Value("q"));
  EXPECT_TRUE(q.find("elapsedS")->isNumber());
  EXPECT_TRUE(fs::exists(a.ctl() / "r.cmd.json"));
  EXPECT_FALSE(fs::exists(a.ctl() / "r.taken"));
}

class AgentSignalIdle : public testing::TestWithParam<int> {};

TEST_P(AgentSignalIdle, LeavesAtOnceWithStatus0) {
  AgentProcess a;
  startAgent(a);
  auto sent = Clock::now();
  a.signal(GetParam());
  EXPECT_EQ(a.waitExit(3.0), 0);
  EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(800));
  std::string log = a.agentLog();
  EXPECT_NE(log.find("pelio-host (pid " + std::to_string(::getpid()) + ") is gone; leaving"), std::string::npos);
  EXPECT_EQ(log.find("WATCHDOG"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, AgentSignalIdle, testing::Values(SIGTERM, SIGINT));

// Starts the agent as the child of an intermediate process that exits once
// the agent has written its start line, so that its parent goes away; the
// orphan is reparented to this process (a subreaper), which can then collect
// its status. Gives the agent's pid and the intermediate's.
std::pair<pid_t, pid_t> startOrphaned(const AgentProcess& a, std::vector<std::string> extra) {
  EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto args = a.arguments(extra);
  fs::path pidFile = a.root() / "agent.pid";
  pid_t middle = ::fork();
  if (middle == 0) {
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    std::ofstream(pidFile) << child;
    for (int i = 0; i < 300 && readFile(a.logs() / "agent.log").find("agent start") == std::string::npos; ++i)
      ::usleep(10 * 1000);
    _exit(0);
  }
  int st = 0;
  EXPECT_EQ(::waitpid(middle, &st, 0), middle);
  return {std::stoi(readFile(pidFile)), middle};
}

// The status of `pid` once it has exited within `seconds`, or nullopt.
std::optional<int> waitExited(pid_t pid, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  int st = 0;
  do {
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (Clock::now() < deadline);
  return std::nullopt;
}

TEST(AgentProcess, ExitWithParentFollowsAParentThatExits) {
  AgentProcess a;
  auto [agentPid, middle] = startOrphaned(a, {"--exit-with-parent"});
  EXPECT_EQ(waitExited(agentPid, 3.0), 0);
  std::string log = a.agentLog();
  EXPECT_NE(log.find("agent start build="), std::string::npos);
  EXPECT_NE(log.find("pelio-host (pid " + std::to_string(middle) + ") is gone; leaving"), std::string::npos);
}

TEST(AgentProcess, WithoutExitWithParentTheParentsExitChangesNothing) {
  AgentProcess a;
  auto [agentPid, middle] = startOrphaned(a, {});
  ASSERT_TRUE(a.waitForLog("agent start build=", 3.0));
  EXPECT_FALSE(waitExited(agentPid, 0.3));
  ::kill(agentPid, SIGTERM);
  EXPECT_EQ(waitExited(agentPid, 3.0), 0);
}

TEST(AgentProcess, WithoutALogsDirectoryOnlyTheLogsAreLost) {
  AgentProcess a;
  // A file where the logs directory should be: neither log can be opened.
  std::ofstream(a.logs()) << "in the way";
  ASSERT_TRUE(a.start());
  auto said = [&](const std::string& text) {
    for (int i = 0; i < 300 && a.stdErr().find(text) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return a.stdErr().find(text) != std::string::npos;
  };
  ASSERT_TRUE(said("agent start build="));
  a.command("s.cmd.json", R"({"cmd":"soak-start"})");
  ASSERT_TRUE(a.waitForFile(a.ctl() / "s.result.json", 3.0));
  EXPECT_TRUE(said("command s done in "));
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(3.0), 0);
  EXPECT_EQ(readFile(a.logs()), "in the way");
}

// A directory of our own left open to others is made private and used; one
// that is a symlink or another user's is still refused.
TEST(AgentProcess, AnOwnDirectoryOthersCanWriteIsTightenedAndUsed) {
  AgentProcess a;
  fs::create_directories(a.ctl());
  fs::create_directories(a.support());
  for (const fs::path& d : {a.tmp(), a.ctl(), a.support()}) ::chmod(d.c_str(), 0777);
  a.command("x.cmd.json", R"({"cmd":"soak-start"})");
  startAgent(a);
  ASSERT_TRUE(a.waitForFile(a.ctl() / "x.result.json", 3.0)) << a.agentLog();
  EXPECT_TRUE(fs::exists(a.support() / "soak-enabled"));
  std::string log = a.agentLog();
  for (const fs::path& d : {a.tmp(), a.ctl(), a.support()}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    EXPECT_EQ(countOf(log, "directory " + d.string() + " was writable by group or others; tightened to 0700"), 1)
        << log;
  }
  EXPECT_EQ(log.find("no command files are read"), std::string::npos) << log;
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(3.0), 0);
}

TEST(AgentProcess, ASymlinkOrForeignControlDirectoryIsNotReadForCommands) {
  struct Case {
    const char* what;
    bool symlink;
    const char* problem;
  } cases[] = {
      {"symlink", true, " is a symbolic link; no command files are read"},
      {"foreign", false, " is owned by uid 65534; no command files are read"},
  };
  for (const auto& c : cases) {
    AgentProcess a;
    fs::create_directories(a.tmp());
    fs::path elsewhere = a.root() / "elsewhere";
    fs::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0777);
    if (c.symlink) {
      fs::create_directory_symlink(elsewhere, a.ctl());
    } else {
      if (::geteuid() != 0) continue;  // only root can give a directory away
      fs::create_directories(a.ctl());
      ASSERT_EQ(::chown(a.ctl().c_str(), 65534, 65534), 0);
      ::chmod(a.ctl().c_str(), 0777);
    }
    a.command("x.cmd.json", R"({"cmd":"quit"})");
    startAgent(a);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(fs::exists(a.ctl() / "x.cmd.json")) << c.what;
    EXPECT_EQ(countOf(a.agentLog(), a.ctl().string() + c.problem), 1) << c.what << "\n" << a.agentLog();
    EXPECT_EQ(a.agentLog().find("tightened"), std::string::npos) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
    if (c.symlink) {
      EXPECT_EQ(st.st_mode & 07777, 0777u) << "the link's target is never changed";
    }
    a.signal(SIGTERM);
    EXPECT_EQ(a.waitExit(3.0), 0) << c.what;
  }
}

TEST(AgentProcess, SelfTestSwitchesRunTheirTestInsteadOfTheAgent) {
  struct Case {
    std::vector<std::string> extra;
    std::string stderrHas;  // empty: the test says nothing
  };
  const Case cases[] = {
      {{"--selftest-link"}, "usage: pelio-capture --selftest-link SOCKET_PATH"},
      {{"--selftest-link", "/nonexistent.sock"}, ""},  // nothing listens: a silent failure
      {{"--selftest-encoder", "a", "b"}, "usage: pelio-capture --selftest-encoder"},
  };
  for (const Case& c : cases) {
    AgentProcess a;
    ASSERT_TRUE(a.start(c.extra));
    EXPECT_EQ(a.waitExit(10.0), 1) << c.extra[0];
    if (c.stderrHas.empty()) {
      EXPECT_EQ(a.stdErr(), "") << c.extra[0];
    } else {
      EXPECT_NE(a.stdErr().find(c.stderrHas), std::string::npos) << a.stdErr();
    }
    EXPECT_EQ(a.stdOut(), "") << c.extra[0];
    // The agent never started: no start line, no command loop.
    EXPECT_EQ(a.agentLog().find("agent start"), std::string::npos);
  }
}

// A pipe whose reader never reads, already full, as a host that stopped
// reading the agent's stderr leaves it. `readEnd` is kept for draining.
struct FullPipe {
  plat::UniqueFd readEnd;
  plat::UniqueFd writeEnd;
};
FullPipe fullPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  FullPipe p{plat::UniqueFd(fds[0]), plat::UniqueFd(fds[1])};
  int fl = ::fcntl(fds[1], F_GETFL);
  ::fcntl(fds[1], F_SETFL, fl | O_NONBLOCK);
  std::string chunk(4096, 'x');
  while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  while (::write(fds[1], "y", 1) > 0) {
  }
  // Handed over blocking, as a host's pipe is.
  ::fcntl(fds[1], F_SETFL, fl);
  return p;
}

void drainPipe(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[65536];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

TEST(AgentProcess, AStderrNobodyReadsStopsNothing) {
  AgentProcess a;
  FullPipe err = fullPipe();
  ASSERT_TRUE(err.writeEnd);
  ASSERT_TRUE(a.start({}, err.writeEnd.get()));
  ASSERT_TRUE(a.waitForLog("agent start build=", 3.0));
  for (int i = 10; i < 30; ++i) a.command("c" + std::to_string(i) + ".cmd.json", R"({"cmd":"nonsense"})");
  EXPECT_TRUE(a.waitForFile(a.ctl() / "c29.result.json", 5.0)) << a.agentLog();
  // The completion line comes after the result file.
  EXPECT_TRUE(a.waitForLog("command c29 done in ", 3.0));
  // The file keeps every line stderr could not take.
  EXPECT_EQ(countOf(a.agentLog(), " done in "), 20);
  // Once stderr takes lines again, the agent log says how many it missed.
  drainPipe(err.readEnd.get());
  a.command("after.cmd.json", R"({"cmd":"nonsense"})");
  ASSERT_TRUE(a.waitForFile(a.ctl() / "after.result.json", 3.0));
  EXPECT_TRUE(a.waitForLog("standard error was not read; log lines dropped there: ", 3.0)) << a.agentLog();
  std::regex count(R"(log lines dropped there: (\d+))");
  std::smatch m;
  std::string log = a.agentLog();
  ASSERT_TRUE(std::regex_search(log, m, count));
  EXPECT_GE(std::stoi(m[1]), 41);  // the start line and two lines for each of the 20
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(3.0), 0);
}

TEST(AgentProcess, AStderrNobodyReadsStillLetsSigtermExit) {
  AgentProcess a;
  FullPipe err = fullPipe();
  ASSERT_TRUE(a.start({}, err.writeEnd.get()));
  ASSERT_TRUE(a.waitForLog("agent start build=", 3.0));
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(3.0), 0);
  EXPECT_TRUE(a.waitForLog("is gone; leaving", 1.0)) << a.agentLog();
}

// The shutdown watchdog of the real program, with its stderr a pipe nobody
// reads: the signal is still handled and the watchdog still exits with 70
// and its line. The command that outlives the 1.5 s deadline is an update
// from a signed copy of our bundle that holds a 40 GB sparse file, which the
// signature check reads for far longer than the test waits.
TEST(AgentProcess, TheShutdownWatchdogExitsWith70WhileStderrIsNotRead) {
  AgentProcess a;
  fs::path bundle = fs::path(AgentProcess::program()).parent_path().parent_path().parent_path();
  fs::path candidate = a.root() / "candidate.app";
  fs::copy(bundle, candidate, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  {
    std::ofstream(candidate / "Contents/Huge.bin");
  }
  ASSERT_EQ(::truncate((candidate / "Contents/Huge.bin").c_str(), off_t{40} << 30), 0);
  FullPipe err = fullPipe();
  ASSERT_TRUE(a.start({}, err.writeEnd.get()));
  ASSERT_TRUE(a.waitForLog("agent start build=", 3.0));
  a.command("u.cmd.json", R"({"cmd":"update","args":{"from":")" + candidate.string() + R"("}})");
  ASSERT_TRUE(a.waitForLog("command u: update", 3.0));
  auto signalled = Clock::now();
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(5.0), kWatchdogExitStatus);
  double after = std::chrono::duration<double>(Clock::now() - signalled).count();
  EXPECT_GE(after, 1.4);
  EXPECT_NE(a.agentLog().find("WATCHDOG: agent signal shutdown exceeded 1 s, exiting so the virtual display is torn down"),
            std::string::npos)
      << a.agentLog();
  EXPECT_FALSE(fs::exists(a.ctl() / "u.result.json"));
}

// Started with fds 0 to 2 closed, the agent's own files must not take
// their numbers: the agent log stays the agent log.
TEST(AgentProcess, ClosedStandardDescriptorsGetDevNull) {
  AgentProcess a;
  auto args = a.arguments({});
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  auto reap = [&](double seconds) -> std::optional<int> {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    do {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < deadline);
    return std::nullopt;
  };
  bool started = a.waitForLog("agent start build=", 3.0);
  std::vector<std::string> targets;
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    targets.push_back(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string());
  }
  a.command("x.cmd.json", R"({"cmd":"nonsense"})");
  bool answered = a.waitForFile(a.ctl() / "x.result.json", 3.0);
  ::kill(pid, SIGTERM);
  auto status = reap(3.0);
  if (!status) ::kill(pid, SIGKILL), reap(3.0);
  ASSERT_TRUE(started) << a.eventLog();
  EXPECT_TRUE(answered);
  for (const auto& t : targets) EXPECT_EQ(t, "/dev/null");
  EXPECT_EQ(a.eventLog().find("agent start"), std::string::npos) << a.eventLog();
  EXPECT_EQ(a.eventLog().find("command x"), std::string::npos) << a.eventLog();
  EXPECT_EQ(status, 0);
}

// Whatever a host or an intruder plants under a command file's name, the
// main thread neither blocks on it nor follows it, and the loop moves on.
TEST(AgentProcess, CommandFilesThatAreNoPlainSmallFileAreBad) {
  AgentProcess a;
  fs::create_directories(a.ctl());
  ASSERT_EQ(::mkfifo((a.ctl() / "fifo.cmd.json").c_str(), 0600), 0);
  std::ofstream(a.root() / "real.json") << R"({"cmd":"nonsense","id":"link"})";
  fs::create_symlink(a.root() / "real.json", a.ctl() / "link.cmd.json");
  fs::create_directories(a.ctl() / "dir.cmd.json");
  {
    // Valid JSON, one byte past the 16 MiB bound.
    std::ofstream big(a.ctl() / "big.cmd.json", std::ios::binary);
    std::string json = R"({"cmd":"nonsense","id":"big"})";
    big << json << std::string((16u << 20) + 1 - json.size(), ' ');
  }
  a.command("zz.cmd.json", R"({"cmd":"nonsense"})");
  startAgent(a);
  ASSERT_TRUE(a.waitForFile(a.ctl() / "zz.result.json", 5.0)) << a.agentLog();
  std::string log = a.agentLog();
  for (const char* name : {"fifo", "link", "dir", "big"}) {
    EXPECT_EQ(countOf(log, std::string("bad command file ") + name + ".cmd.json"), 1) << name << "\n" << log;
    EXPECT_FALSE(fs::exists(a.ctl() / (std::string(name) + ".result.json"))) << name;
    EXPECT_TRUE(fs::symlink_status(a.ctl() / (std::string(name) + ".taken")).type() != fs::file_type::not_found)
        << name;
  }
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(3.0), 0);
}

// A task's result is followed by a poll at once, not at the next tick: a
// queue of commands runs back to back. At one tick per command the 30
// would take 3 s; the bound leaves room for a slow machine.
TEST(AgentProcess, AResultIsFollowedByAPollAtOnce) {
  AgentProcess a;
  fs::create_directories(a.ctl());
  char name[32];
  for (int i = 0; i < 30; ++i) {
    snprintf(name, sizeof name, "c%02d.cmd.json", i);
    a.command(name, R"({"cmd":"nonsense"})");
  }
  startAgent(a);
  auto began = Clock::now();
  ASSERT_TRUE(a.waitForFile(a.ctl() / "c29.result.json", 5.0));
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - began).count(), 1.5);
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(3.0), 0);
}

// An idle poll skips the listing while the control directory is unchanged;
// a command file that arrives after a long idle spell changes it and is run.
// The sleep outlasts the 2 s for which a fresh modification time is not yet
// trusted, so that the later polls do rely on it.
TEST(AgentProcess, ACommandAfterALongIdleIsStillSeen) {
  AgentProcess a;
  fs::create_directories(a.ctl());
  for (int i = 0; i < 100; ++i) std::ofstream(a.ctl() / ("old" + std::to_string(i) + ".result.json")) << "{}";
  startAgent(a);
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  a.command("late.cmd.json", R"({"cmd":"nonsense"})");
  EXPECT_TRUE(a.waitForFile(a.ctl() / "late.result.json", 2.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  a.command("later.cmd.json", R"({"cmd":"nonsense"})");
  EXPECT_TRUE(a.waitForFile(a.ctl() / "later.result.json", 2.0));
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(3.0), 0);
}

// A desktop file the platform cannot open costs the permission and the
// displays, not the agent.
TEST(AgentProcess, ADesktopFileThatCannotBeOpenedStillGetsAnswers) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> make;
  } cases[] = {
      {"directory",
       [](const fs::path& root) {
         fs::create_directories(root / "desk-dir");
         return root / "desk-dir";
       }},
      {"/dev/null", [](const fs::path&) { return fs::path("/dev/null"); }},
      {"another layout",
       [](const fs::path& root) {
         std::ofstream(root / "desk-small") << "not a desktop";
         return root / "desk-small";
       }},
  };
  const char* saved = std::getenv("PLAT_DESKTOP");
  std::string restore = saved != nullptr ? saved : "";
  for (const auto& c : cases) {
    AgentProcess a;
    ::setenv("PLAT_DESKTOP", c.make(a.root()).c_str(), 1);
    ASSERT_TRUE(a.start());
    ::setenv("PLAT_DESKTOP", restore.c_str(), 1);
    ASSERT_TRUE(a.waitForLog("agent start build=", 3.0)) << c.what << "\n" << a.stdErr();
    EXPECT_NE(a.agentLog().find(" preflight=false signing="), std::string::npos) << c.what;
    a.command("x.cmd.json", R"({"cmd":"soak-start"})");
    EXPECT_TRUE(a.waitForFile(a.ctl() / "x.result.json", 3.0)) << c.what;
    a.signal(SIGTERM);
    EXPECT_EQ(a.waitExit(3.0), 0) << c.what << "\n" << a.stdErr();
    EXPECT_EQ(countOf(a.stdErr(), "plat.desktop: "), 1) << c.what << "\n" << a.stdErr();
  }
}

TEST(AgentProcess, SoakStopRemovesADirectoryAtTheFlagPath) {
  AgentProcess a;
  fs::create_directories(a.support() / "soak-enabled" / "inner");
  std::ofstream(a.support() / "soak-enabled" / "inner" / "file") << "x";
  startAgent(a);
  a.command("s.cmd.json", R"({"cmd":"soak-stop"})");
  ASSERT_TRUE(a.waitForFile(a.ctl() / "s.result.json", 3.0));
  EXPECT_EQ(*resultOf(a, "s").find("soak"), plat::Value("stopped"));
  EXPECT_FALSE(fs::exists(a.support() / "soak-enabled"));
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(3.0), 0);
}

// The agent and its bundle name the same build.
TEST(AgentProcess, TheStartLineNamesTheBundlesBuild) {
  AgentProcess a;
  startAgent(a);
  std::smatch m;
  std::string log = a.agentLog();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(agent start build=(\S+) )")));
  fs::path bundle = fs::path(AgentProcess::program()).parent_path().parent_path().parent_path();
  std::string plist = readFile(bundle / "Contents/Info.plist");
  EXPECT_NE(plist.find("<key>PSBuildID</key>\n\t<string>" + m[1].str() + "</string>"), std::string::npos)
      << m[1] << "\n" << plist;
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(3.0), 0);
}

}  // namespace
}  // namespace pelio::test
