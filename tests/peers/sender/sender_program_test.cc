// The sender program as the demo and the benchmarks start it: usage errors,
// a path it must not take over, the line on standard error that says it
// listens, and one run whose JSON line on standard output tells the story.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json_parser.h"
#include "platform/media/format_description.h"
#include "tests/peers/sender/fake_agent.h"
#include "tests/peers/sender/stripe_stream.h"
#include "tests/support/test_env.h"

// Each test starts the sender binary as a child process and judges it from outside: by its exit
// status, the text it left in two output files, and what became of the socket path. Program does
// the spawning, the waiting and the clean-up. A test constructs one, may play the other end of the
// socket with a FakeAgent, and then calls wait() before it reads out() or err(), because the files
// are complete only once the child has ended.
extern char** environ;

namespace pelio::peers {
namespace {

using namespace std::chrono_literals;

// The program, its output in files, and its exit status.
class Program {
 public:
  // Standard output and error go to files, not pipes, so the child can't block on a full pipe
  // while the test is busy with the socket.
  explicit Program(std::vector<std::string> args) {
    auto dir = pelio::test::makeTempDir("program");
    outPath_ = dir / "out";
    errPath_ = dir / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), SENDER_PROGRAM);
    std::vector<char*> argv;
    // The pointers are taken only after the insert above, which may move the strings. args must
    // stay unchanged until posix_spawn returns.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns its error instead of setting errno. On failure pid_ is set back to -1,
    // which the destructor checks.
    if (posix_spawn(&pid_, SENDER_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    // The pid_ > 0 test matters: kill(-1, ...) would signal every process the user may signal. A
    // child that has already been waited for is skipped, since its pid may belong to another
    // process by now.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      // Reaps the killed child, so that no zombie stays behind.
      wait();
    }
  }
  // The exit status; -1 when it did not exit normally.
  int wait() {
    if (!status_) {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      // Kept because a child can be reaped only once; later calls return the same value. An exit
      // code lies between 0 and 255, so -1 can't be mistaken for one.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return *status_;
  }
  std::string out() const { return slurp(outPath_); }
  std::string err() const { return slurp(errPath_); }

 private:
  // A file that can't be opened reads as an empty string.
  static std::string slurp(const std::filesystem::path& p) {
    std::string s;
    if (FILE* f = std::fopen(p.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
      std::fclose(f);
    }
    return s;
  }
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path outPath_, errPath_;
};

TEST(SenderProgram, BadCommandLinesExitWithTwo) {
  std::string sock = (pelio::test::privateRoot() / "s.sock").string();
  // The cases from the third on give a usable socket path, so that only the option after it can be
  // at fault.
  std::vector<std::vector<std::string>> cases = {
      {},
      {"--socket", std::string(104, 'x')},
      {"--socket", sock, "--send", "bogus@1"},
      {"--socket", sock, "--send", "key"},
      {"--socket", sock, "--png", "frame.png"},
      {"--socket", sock, "--seconds", "soon"},
      {"--socket", sock, "--expect", "run"},
      {"--socket", sock, "--run", "st1"},
      {"--socket", sock, "--expect", "stream", "--run", ""},
      {"--socket", sock, "--expect", "selftest", "--run", "st1"},
  };
  for (const auto& args : cases) {
    Program p(args);
    // The last argument names the failing case; back() on the empty list would be undefined, hence
    // "(none)".
    EXPECT_EQ(p.wait(), 2) << (args.empty() ? "(none)" : args.back());
    EXPECT_NE(p.err().find("usage: sender --socket PATH"), std::string::npos);
    EXPECT_EQ(p.out(), "");
  }
}

TEST(SenderProgram, RefusesToReplaceAFileThatIsNotASocket) {
  auto path = pelio::test::privateRoot() / "taken";
  { std::FILE* f = std::fopen(path.c_str(), "w"); std::fclose(f); }
  Program p({"--socket", path.string(), "--seconds", "1"});
  // Status 1, not 2: the command line was well formed and the failure came later.
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.err().find("not a socket"), std::string::npos) << p.err();
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(SenderProgram, OneRunEndsWithItsSummaryLine) {
  std::string sock = (pelio::test::privateRoot() / "run.sock").string();
  // The stripes cover rows 0 to 95 and 96 to 159, which gives the height of 160 sent in the
  // configuration below.
  std::vector<test::Rows> rows = {{0, 96}, {96, 64}};
  auto stream = test::encodeStream(plat::media::kCodecH264, 800, rows, 4);
  Program p({"--socket", sock, "--seconds", "30", "--send", "key:0@0"});
  // The socket appears once the program listens; tests wait for the file.
  for (int i = 0; i < 500 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(10ms);
  {
    // The agent lives in its own block: when it goes out of scope the connection closes, which the
    // summary reports as closedBy "peer".
    test::FakeAgent agent(sock);
    ASSERT_TRUE(agent.connected());
    // Waits for the key request for stripe 0 before any stripe is sent, so that keyAfterRequest
    // must come out true. A body of one byte makes six bytes with its framing.
    EXPECT_EQ(agent.read(6, 10s), test::framed(0x83, plat::Bytes{0}));
    ASSERT_TRUE(agent.send(test::configBytes(test::configJSON("h264", 800, 160, rows))));
    for (const auto& m : test::agentMessages(stream, false)) ASSERT_TRUE(agent.send(test::stripeBytes(m)));
  }
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.err(), "sender: listening on " + sock + "\n");
  std::string out = p.out();
  ASSERT_FALSE(out.empty());
  // The first newline is also the last character, so the output is exactly one line.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
  auto parsed = plat::json::parse(out.substr(0, out.size() - 1));
  ASSERT_TRUE(parsed) << out;
  const plat::Value& v = *parsed.value;
  EXPECT_EQ(v.find("frames")->asInt(), 4);
  EXPECT_EQ(v.find("codes")->asInt(), 4);
  EXPECT_EQ(v.find("decodeErrors")->asInt(), 0);
  EXPECT_EQ(v.find("headerErrors")->asInt(), 0);
  EXPECT_EQ(*v.find("closedBy")->asString(), "peer");
  EXPECT_EQ(v.find("lastConfig")->find("width")->asInt(), 800);
  // The latency differs from run to run, so only its kind is checked.
  EXPECT_TRUE(v.find("latencyMsP50")->isNumber());
  const plat::Array* requests = v.find("requests")->asArray();
  ASSERT_EQ(requests->size(), 1u);
  // The stream's first key frame came after the request.
  EXPECT_EQ((*requests)[0].find("keyAfterRequest")->asBool(), true);
  for (const char* key : {"stripes", "bytes", "keyFrames", "keyFramesByStripe", "refreshFrames", "repeatFrames",
                          "sharpFrames", "hevc", "configs", "phases", "lastPhase", "cursors", "stillMotions",
                          "stillFrames", "stillsRead", "ends", "unknownTypes", "latencyMsP99",
                          "bitrateMbpsBySecond"}) {
    EXPECT_TRUE(v.find(key)) << key;
  }
}

}  // namespace
}  // namespace pelio::peers
