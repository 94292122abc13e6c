// "--selftest-stream" refusing to run: command lines it cannot use end with
// a failure line and status 1 before anything connects (a sender listening
// on the path never sees a connection), and a path where nobody listens
// ends, after the 10 s of connection attempts, with "no pelio-send at
// <path>" and status 1.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/files.h"
#include "tests/support/sender_process.h"
#include "tests/support/test_env.h"

namespace pelio::test {
namespace {

constexpr const char* kUsage =
    "stream selftest: usage: --selftest-stream CODEC SECONDS SOCKET [BURST_PERIOD_S [SHARPEN_PLAN]]";

struct Refusal {
  std::vector<std::string> arguments;  // "SOCK" stands for the sender's path
  std::string failure;                 // the last line of standard error
};

TEST(StreamSwitch, RefusesUnusableArgumentsBeforeConnecting) {
  SenderProcess sender(SenderSetup{.seconds = 120});
  ASSERT_TRUE(sender.waitListening());
  const std::vector<Refusal> refusals = {
      {{}, kUsage},
      {{"h264"}, kUsage},
      {{"h264", "2"}, kUsage},
      {{"h264", "x", "SOCK"}, "stream selftest: duration \"x\" is not a number of seconds"},
      {{"h264", "nan", "SOCK"}, "stream selftest: duration \"nan\" is not a number of seconds"},
      {{"h264", "inf", "SOCK"}, "stream selftest: duration \"inf\" is not a number of seconds"},
      {{"h264", "-1", "SOCK"}, "stream selftest: duration \"-1\" is not a number of seconds"},
      {{"h264", "-8", "SOCK", "1"}, "stream selftest: duration \"-8\" is not a number of seconds"},
      {{"h264", "2", "SOCK", "nan"}, "stream selftest: burst period \"nan\" is not a number of seconds"},
      {{"h264", "2", "SOCK", "inf"}, "stream selftest: burst period \"inf\" is not a number of seconds"},
      {{"h264", "2", "SOCK", "-1"}, "stream selftest: burst period \"-1\" is not a number of seconds"},
      {{"h264", "2", "SOCK", "1s"}, "stream selftest: burst period \"1s\" is not a number of seconds"},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> args = {"--selftest-stream"};
    for (const std::string& a : r.arguments) args.push_back(a == "SOCK" ? sender.socketPath() : a);
    AgentProcess agent;
    ASSERT_TRUE(agent.start(args));
    EXPECT_EQ(agent.waitExit(30), 1) << r.failure;
    EXPECT_EQ(agent.stdOut(), "") << r.failure;
    std::vector<std::string> err = splitLines(agent.stdErr());
    ASSERT_FALSE(err.empty()) << r.failure;
    EXPECT_EQ(err.back(), r.failure);
  }
  // The sender removes its socket once it has accepted a connection.
  struct stat st{};
  EXPECT_EQ(::lstat(sender.socketPath().c_str(), &st), 0) << "a refused run connected";
}

TEST(StreamSwitch, WithoutASenderSaysSoAndFails) {
  const std::filesystem::path dir = makeTempDir("nosend");
  const std::string path = (dir / "none.sock").string();
  ASSERT_LE(path.size(), 103u);
  AgentProcess agent;
  ASSERT_TRUE(agent.start({"--selftest-stream", "h264", "2", path}));
  // Connection attempts go on for 10 s.
  EXPECT_EQ(agent.waitExit(60), 1) << agent.stdErr();
  EXPECT_EQ(agent.stdOut(), "no pelio-send at " + path + "\n");
}

}  // namespace
}  // namespace pelio::test
