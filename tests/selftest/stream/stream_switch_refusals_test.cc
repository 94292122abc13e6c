// "--selftest-stream" refusing to run: command lines it cannot use end with
// a failure line and status 1 before anything connects (a sender listening
// on the path never sees a connection), and a path where nobody listens
// ends, after the 10 s of connection attempts, with "no pelio-send at
// <path>" and status 1; encoders that cannot be made end the run with
// status 1 and no line once it has connected, and pictures that cannot be
// had or locked with their failure line.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/selftest/support/switch_support.h"
#include "tests/support/files.h"
#include "tests/support/sender_process.h"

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
    SwitchRun run = runSwitch(args, 30);
    EXPECT_EQ(run.status, 1) << r.failure;
    EXPECT_EQ(run.out, "") << r.failure;
    std::vector<std::string> err = splitLines(run.err);
    ASSERT_FALSE(err.empty()) << r.failure;
    EXPECT_EQ(err.back(), r.failure);
  }
  // The sender removes its socket once it has accepted a connection.
  struct stat st{};
  EXPECT_EQ(::lstat(sender.socketPath().c_str(), &st), 0) << "a refused run connected";
}

TEST(StreamSwitch, WithoutASenderSaysSoAndFails) {
  ShortDir dir;
  const std::string path = (dir.path() / "none.sock").string();
  // Connection attempts go on for 10 s.
  SwitchRun run = runSwitch({"--selftest-stream", "h264", "2", path}, 60);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "no pelio-send at " + path + "\n");
  EXPECT_GE(run.seconds, 9.5);
}

TEST(StreamSwitch, WithoutEncodersEndsWithOneAndNoLine) {
  SenderProcess sender(SenderSetup{.seconds = 60});
  ASSERT_TRUE(sender.waitListening());
  SwitchRun run = runSwitch({"--selftest-stream", "h264", "2", sender.socketPath()}, 60, "media.enc.h264=unavailable");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  // It connected, and sent nothing before it ended.
  auto summary = sender.summary(30);
  ASSERT_TRUE(summary) << sender.stdErr();
  EXPECT_EQ(summary->find("accepted")->asBool(), true);
  EXPECT_EQ(summary->find("linkBytes")->asInt(), 0);
}

TEST(StreamSwitch, PicturesThatCannotBeHadEndTheRunWithTheirLine) {
  struct Fault {
    const char* knobs;
    const char* failure;
  };
  for (const Fault f : {Fault{"media.pool.create=fail", "stream selftest: no pixel buffer pool (status -6690)"},
                        Fault{"media.pb.lock=fail", "stream selftest: the pixel buffer of frame 0 does not lock"}}) {
    SenderProcess sender(SenderSetup{.seconds = 60});
    ASSERT_TRUE(sender.waitListening());
    SwitchRun run = runSwitch({"--selftest-stream", "h264", "2", sender.socketPath()}, 60, f.knobs);
    EXPECT_EQ(run.status, 1) << f.knobs;
    EXPECT_EQ(run.out, "") << f.knobs;
    std::vector<std::string> err = splitLines(run.err);
    ASSERT_FALSE(err.empty()) << f.knobs;
    EXPECT_EQ(err.back(), f.failure);
  }
}

}  // namespace
}  // namespace pelio::test
