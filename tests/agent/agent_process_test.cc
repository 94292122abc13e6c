// The real pelio-capture driven through its control directory and signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <utility>
#include <thread>

#include "agent/command_file.h"
#include "platform/json/json_parser.h"
#include "tests/agent/agent_process.h"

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
  EXPECT_EQ(*resultOf(a, "y").find("error"), plat::Value("command status is not available in this build"));
  // Hidden names are command files too.
  a.command(".h.cmd.json", R"({"cmd":"what"})");
  ASSERT_TRUE(a.waitForFile(a.ctl() / ".h.result.json", 3.0));
  EXPECT_TRUE(fs::exists(a.ctl() / ".h.taken"));
}

TEST(AgentProcess, AClaimThatFailsBlocksTheFilesAfterIt) {
  AgentProcess a;
  fs::create_directories(a.ctl());
  std::ofstream(a.ctl() / "job.taken") << "earlier";
  a.command("job.cmd.json", R"({"cmd":"nonsense"})");
  a.command("later.cmd.json", R"({"cmd":"nonsense"})");
  startAgent(a);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(fs::exists(a.ctl() / "job.cmd.json"));
  EXPECT_EQ(readFile(a.ctl() / "job.taken"), "earlier");
  EXPECT_FALSE(fs::exists(a.ctl() / "later.result.json"));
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
  EXPECT_EQ(countOf(events, "\n"), 3) << events;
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

TEST(AgentProcess, ADirectoryOthersCanWriteIsNotReadForCommands) {
  AgentProcess a;
  fs::create_directories(a.ctl());
  ::chmod(a.ctl().c_str(), 0777);
  a.command("x.cmd.json", R"({"cmd":"quit"})");
  startAgent(a);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(fs::exists(a.ctl() / "x.cmd.json"));
  EXPECT_EQ(countOf(a.agentLog(), a.ctl().string() + " is writable by group or others; no command files are read"), 1);
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(3.0), 0);
}

TEST(AgentProcess, SelfTestSwitchesNotBuiltSayItAndExit1) {
  for (std::vector<std::string> extra : {std::vector<std::string>{"--selftest-video"},
                                         std::vector<std::string>{"--selftest-virtual-display", "3"},
                                         std::vector<std::string>{"--selftest-display-notifications"}}) {
    AgentProcess a;
    ASSERT_TRUE(a.start(extra));
    EXPECT_EQ(a.waitExit(3.0), 1) << extra[0];
    EXPECT_NE(a.stdErr().find(extra[0] + ": this self-test is not built"), std::string::npos) << a.stdErr();
    // The agent never started: no start line, no command loop.
    EXPECT_EQ(a.agentLog().find("agent start"), std::string::npos);
  }
}

}  // namespace
}  // namespace pelio::test
