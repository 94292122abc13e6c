// The agent's command loop and leave paths, run in this process with
// handlers of the test's own, so that a command can be made to run as long
// as the case needs (the long commands of the product are not built here).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "agent/agent.h"
#include "agent/command_line.h"
#include "agent/paths.h"
#include "platform/json/json_parser.h"
#include "platform/runtime/activity.h"
#include "platform/runtime/exit.h"
#include "platform/runtime/main_loop.h"
#include "platform/runtime/process_info.h"
#include "platform/runtime/promise.h"
#include "platform/runtime/signal_source.h"
#include "platform/runtime/task.h"
#include "tests/support/files.h"
#include "tests/support/test_env.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
namespace rt = plat::rt;
using Clock = std::chrono::steady_clock;

// The temporary stream closes at the end of the statement, so the whole text is in the file when
// this returns.
void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// One agent on private directories. Each test case runs in its own process,
// so the process-wide command line and paths are this fixture's.
class AgentState : public testing::Test {
 protected:
  void SetUp() override { setUpWith({}); }

  // Puts the whole process-wide setup in place before an agent exists: fresh directories, the
  // command line that names them, then an exit hook that records instead of ending the process.
  // Options in extra follow the path options.
  void setUpWith(std::vector<std::string> extra) {
    fs::path root = pelio::test::makeTempDir("agent");
    std::vector<std::string> args = {"agent_state_test", "--logs", (root / "logs").string(), "--support",
                                     (root / "support").string(), "--tmp", (root / "tmp").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    setCommandLine(args);
    rt::setExitHook([this](int status) {
      // A watchdog can call the hook from its own thread while the test waits on the main one,
      // hence the lock here and in firstExit().
      std::lock_guard g(exitLock_);
      exits_.push_back({status, Clock::now()});
    });
  }

  // The order matters: a blocked handler must be let go first, then gets up to 3 s to return
  // before the agent is destroyed. The hook captures this fixture, so it has to be removed before
  // the fixture goes away.
  void TearDown() override {
    release_.countDown();
    if (agent_) {
      rt::MainLoop::runUntil([&] { return !agent_->busy(); }, 3.0);
      agent_.reset();
    }
    setAgent(nullptr);
    rt::setExitHook(nullptr);
  }

  void startAgent(CommandHandlers handlers) {
    agent_ = std::make_unique<Agent>(std::move(handlers));
    // Registered before start(), because a handler made by blockingHandler() looks the agent up
    // through agent().
    setAgent(agent_.get());
    agent_->start();
  }

  // The hook returns, so code after an exit keeps running and may record more exits. The earliest
  // one is what would have ended a real process.
  std::optional<std::pair<int, Clock::time_point>> firstExit() {
    std::lock_guard g(exitLock_);
    if (exits_.empty()) return std::nullopt;
    return exits_.front();
  }
  bool runUntilExit(double seconds) {
    return rt::MainLoop::runUntil([&] { return firstExit().has_value(); }, seconds);
  }
  // Writing the file is the whole request. Nothing is picked up until the case runs the main loop,
  // and the name has to end in .cmd.json to count as a command.
  void command(const std::string& name, const std::string& json) { writeFile(Paths::ctl() / name, json); }
  // Gives nullopt while the result file does not exist, so it can serve as the condition of
  // runUntil().
  std::optional<plat::Value> result(const std::string& id) {
    fs::path p = Paths::ctl() / (id + ".result.json");
    if (!fs::exists(p)) return std::nullopt;
    auto parsed = plat::json::parse(test::readFile(p));
    return parsed.value;
  }
  std::string agentLog() { return test::readFile(Paths::logs() / "agent.log"); }
  std::string eventLog() { return test::readFile(Paths::logs() / "soak.log"); }

  // Blocks a handler until the test releases it or the agent stops.
  CommandHandler blockingHandler(std::atomic<bool>* sawStopping = nullptr) {
    return [this, sawStopping](const plat::Dict&, const std::string&) -> plat::Dict {
      while (!release_.wait(0.01)) {
        // With no flag passed, the agent's stopping is ignored and release_ alone ends the wait;
        // the watchdog case depends on that. parentHasExited() also turns true after shutdown(),
        // as the signal cases show. The flag must outlive the handler.
        if (sawStopping != nullptr && agent()->parentHasExited()) {
          sawStopping->store(true);
          break;
        }
      }
      return {{"handled", true}};
    };
  }

  std::unique_ptr<Agent> agent_;
  rt::Latch release_;
  std::mutex exitLock_;
  std::vector<std::pair<int, Clock::time_point>> exits_;
};

TEST_F(AgentState, DispatcherKeysWinOverTheHandlers) {
  CommandHandlers h;
  h.status = [](const plat::Dict&, const std::string&) -> plat::Dict {
    // Three of these keys collide with the dispatcher's own and one does not. elapsedS is a string
    // here, so finding a double in the result proves that it was replaced.
    return {{"id", "other"}, {"cmd", "other"}, {"elapsedS", "long"}, {"own", 1}};
  };
  startAgent(h);
  command("k.cmd.json", R"({"cmd":"status","id":"k"})");
  ASSERT_TRUE(rt::MainLoop::runUntil([&] { return result("k").has_value(); }, 3.0));
  plat::Value r = *result("k");
  EXPECT_EQ(*r.find("id"), plat::Value("k"));
  EXPECT_EQ(*r.find("cmd"), plat::Value("status"));
  EXPECT_TRUE(r.find("elapsedS")->isDouble());
  EXPECT_EQ(*r.find("own"), plat::Value(1));
}

TEST_F(AgentState, AHandlerThatThrowsGetsAnErrorResultAndItsActivityEnds) {
  CommandHandlers h;
  h.run = [](const plat::Dict&, const std::string&) -> plat::Dict { throw std::runtime_error("boom"); };
  startAgent(h);
  // Neither command carries an id, so the results are named after the files: t.cmd.json gives t.
  command("t.cmd.json", R"({"cmd":"run"})");
  command("u.cmd.json", R"({"cmd":"nonsense"})");
  // Waiting for u covers t as well: t sorts before u, so its result is expected to be there
  // already when u's appears.
  ASSERT_TRUE(rt::MainLoop::runUntil([&] { return result("u").has_value(); }, 3.0));
  plat::Value r = *result("t");
  EXPECT_EQ(*r.find("error"), plat::Value("command failed: boom"));
  EXPECT_EQ(*r.find("id"), plat::Value("t"));
  auto activities = rt::activityEvents();
  // The two events are the begin and end for t. The unknown command u starts no activity.
  ASSERT_EQ(activities.size(), 2u);
  EXPECT_EQ(activities[1].kind, rt::ActivityEvent::Kind::end);
}

class AgentSignal : public AgentState, public testing::WithParamInterface<int> {};

TEST_P(AgentSignal, DuringACommandLeavesOnceItsResultIsWritten) {
  std::atomic<bool> sawStopping{false};
  CommandHandlers h;
  h.session = blockingHandler(&sawStopping);
  startAgent(h);
  agent_->soak().start();
  rt::SignalSource source(GetParam(), rt::mainQueue(), [this] { agent_->shutdown(); });
  command("s1.cmd.json", R"({"cmd":"session"})");
  ASSERT_TRUE(rt::MainLoop::runUntil([&] { return agent_->busy(); }, 3.0));
  // A running command alone must not make the agent leave, so some time passes before the signal
  // is sent.
  rt::MainLoop::runFor(0.2);
  EXPECT_FALSE(firstExit());
  ::kill(::getpid(), GetParam());
  ASSERT_TRUE(runUntilExit(3.0));
  EXPECT_TRUE(sawStopping.load());
  EXPECT_EQ(firstExit()->first, 0);
  ASSERT_TRUE(result("s1"));
  EXPECT_EQ(*result("s1")->find("handled"), plat::Value(true));

  std::string log = agentLog();
  size_t done = log.find("command s1 done in ");
  // shutdown() leaves with the same log line as a lost parent, so this text is expected although
  // the parent still runs.
  size_t gone = log.find("pelio-host (pid " + std::to_string(agent_->parentAtStart()) + ") is gone; leaving");
  ASSERT_NE(done, std::string::npos);
  ASSERT_NE(gone, std::string::npos);
  EXPECT_LT(done, gone);

  // The soak test paused for the session and, the agent stopping, stayed off;
  // the leave path then notes nothing, as the soak test is not active.
  std::string events = eventLog();
  // Resuming after the session would have written a second soak-start.
  EXPECT_EQ(test::countOf(events, R"("kind":"soak-start")"), 1);
  EXPECT_NE(events.find(R"("reason":"viewer session s1")"), std::string::npos);
  EXPECT_EQ(events.find("leaves with it"), std::string::npos);

  auto activities = rt::activityEvents();
  ASSERT_EQ(activities.size(), 2u);
  // This mask has one bit more than the one expected for a run command: 0xFF00FFFFFF plus
  // 0x10000000000.
  EXPECT_EQ(activities[0].options, 0x1FF00FFFFFFu);
  EXPECT_EQ(activities[0].reason, "pelio viewer session");
  EXPECT_EQ(activities[1].kind, rt::ActivityEvent::Kind::end);
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, AgentSignal, testing::Values(SIGTERM, SIGINT));

TEST_F(AgentState, TwoSignalsArmOneWatchdogThatEndsWith70) {
  CommandHandlers h;
  // No flag is passed, so the handler keeps running after shutdown() and the watchdog has to end
  // the agent.
  h.run = blockingHandler();
  startAgent(h);
  command("r.cmd.json", R"({"cmd":"run"})");
  ASSERT_TRUE(rt::MainLoop::runUntil([&] { return agent_->busy(); }, 3.0));
  auto first = Clock::now();
  agent_->shutdown();
  rt::MainLoop::runFor(1.0);
  // This call comes 1.0 s after the first. Had it restarted the clock, the exit would come near
  // 2.5 s, well past the upper bound of 1.9 s; the first watchdog alone ends at about 1.5 s.
  agent_->shutdown();
  ASSERT_TRUE(runUntilExit(3.0));
  double at = std::chrono::duration<double>(firstExit()->second - first).count();
  EXPECT_EQ(firstExit()->first, 70);
  EXPECT_GT(at, 1.45);
  EXPECT_LT(at, 1.9);
  rt::MainLoop::runFor(0.1);
  EXPECT_EQ(test::countOf(agentLog(), "WATCHDOG: agent signal shutdown exceeded 1 s, exiting so the virtual display is torn down"), 1);
}

TEST_F(AgentState, LongCommandPausesAndResumesTheSoakTest) {
  CommandHandlers h;
  h.run = [](const plat::Dict&, const std::string&) -> plat::Dict { return {{"ran", true}}; };
  startAgent(h);
  agent_->soak().start();
  command("r1.cmd.json", R"({"cmd":"run"})");
  ASSERT_TRUE(rt::MainLoop::runUntil([&] { return result("r1").has_value(); }, 3.0));
  EXPECT_TRUE(agent_->soak().active());
  // The event log is drained, for 1 s at most, so that its records are in the file before it is
  // read.
  agent_->soak().eventLog().drain(1.0);
  std::string events = eventLog();
  size_t stop = events.find(R"("reason":"test r1")");
  ASSERT_NE(stop, std::string::npos);
  // The search begins at the pause, so the soak-start written by start() above cannot match; a hit
  // means the soak test was resumed.
  EXPECT_NE(events.find(R"("kind":"soak-start")", stop), std::string::npos);
  auto activities = rt::activityEvents();
  ASSERT_EQ(activities.size(), 2u);
  EXPECT_EQ(activities[0].options, 0xFF00FFFFFFu);
  EXPECT_EQ(activities[0].reason, "pelio spike test");
}

TEST_F(AgentState, WithoutExitWithParentTheParentDoesNotCount) {
  startAgent({});
  rt::simulateParentGone();
  rt::MainLoop::runFor(0.3);
  // The override is process-wide and is taken back before the checks.
  rt::setParentPidOverride(std::nullopt);
  EXPECT_FALSE(firstExit());
  EXPECT_FALSE(agent_->parentHasExited());
}

class AgentWithParent : public AgentState {
 protected:
  // Replaces the base SetUp() rather than adding to it, so the directories and the command line
  // are set up once, with the option included.
  void SetUp() override { setUpWith({"--exit-with-parent"}); }
};

TEST_F(AgentWithParent, LeavesWhenTheParentGoesAndNotesTheRunningSoakTest) {
  startAgent({});
  agent_->soak().start();
  rt::MainLoop::runFor(0.2);
  EXPECT_FALSE(firstExit());
  rt::simulateParentGone();
  ASSERT_TRUE(runUntilExit(1.0));
  rt::setParentPidOverride(std::nullopt);
  EXPECT_EQ(firstExit()->first, 0);
  // Read without a drain: the leave path must have its note in the file by the time it exits.
  std::string events = eventLog();
  EXPECT_NE(events.find(R"({"kind":"soak-stop","pid":)"), std::string::npos);
  EXPECT_NE(events.find(R"("reason":"pelio-host is gone; the agent leaves with it")"), std::string::npos);
}

TEST_F(AgentWithParent, AParentThatWasAlreadyOneLeavesAtTheFirstPoll) {
  // The parent is gone before the agent starts, so the pid noted at the start is already 1 and
  // never changes. Looking for a change of pid would miss this; a parent pid of 1 must itself
  // count as gone.
  rt::simulateParentGone();
  auto began = Clock::now();
  startAgent({});
  ASSERT_TRUE(runUntilExit(1.0));
  rt::setParentPidOverride(std::nullopt);
  EXPECT_EQ(firstExit()->first, 0);
  EXPECT_LT(firstExit()->second - began, std::chrono::milliseconds(500));
  EXPECT_NE(agentLog().find("pelio-host (pid 1) is gone; leaving"), std::string::npos);
}

}  // namespace
}  // namespace pelio
