// Runs the real PelioCameraExtension against the host program for a few
// seconds, with one camera client attached from the environment, and checks
// what the host saw and what the client received.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json_parser.h"
#include "tests/support/test_env.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
            const std::filesystem::path& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envText(extraEnv);
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool waitExit(pid_t pid, std::chrono::milliseconds timeout, int& status) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

plat::Value readJSON(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = plat::json::parse(text);
  EXPECT_TRUE(parsed) << path << ": " << text;
  return parsed ? *parsed.value : plat::Value();
}

int64_t intAt(const plat::Value& v, const char* key) {
  const plat::Value* f = v.find(key);
  return f && f->asInt() ? *f->asInt() : -1;
}

// The extension always dials 127.0.0.1:48920. As root the test moves into a
// network namespace of its own (a private loopback, brought up here), so two
// checkouts testing on one machine never meet; otherwise it can run only
// while nobody else holds the port. Empty when the port is ours, else why not.
std::string takePort48920() {
  static std::string verdict = [] {
    if (::getuid() == 0 && ::unshare(CLONE_NEWNET) == 0) {
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq lo{};
      std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
      bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &lo) == 0 &&
                (lo.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &lo) == 0);
      if (s >= 0) ::close(s);
      if (up) return std::string();
    }
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(48920);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return free ? std::string() : std::string("port 48920 is taken on this machine");
  }();
  return verdict;
}

#define TAKE_PORT_OR_SKIP()                                          \
  do {                                                               \
    std::string why = takePort48920();                               \
    if (!why.empty()) GTEST_SKIP() << why;                           \
  } while (false)

TEST(CameraProgram, RunsAgainstTheHostPeer) {
  TAKE_PORT_OR_SKIP();
  auto dir = pelio::test::makeTempDir("program");
  // The requests leave the host time to collect the answers even when the
  // extension runs slowly (sanitizer builds on a loaded machine).
  pid_t host = spawn({HOST_PROGRAM, "--port", "48920", "--seconds", "3.5", "--size", "640x360",
                      "--jpeg-fps", "20", "--send", "snapshot@1.5", "--send", "stats@2.2"},
                     {}, dir / "host.json");
  ASSERT_GT(host, 0);
  pid_t camera = spawn({CAMERA_PROGRAM},
                       {"PLAT_CAMERA_CLIENTS=4321:com.example.viewer",
                        "PLAT_CAMERA_CLIENT_DIR=" + dir.string()},
                       dir / "camera.out");
  ASSERT_GT(camera, 0);

  int status = 0;
  bool hostEnded = waitExit(host, 12000ms, status);
  std::this_thread::sleep_for(1100ms);  // the client's files are written once a second
  int cameraStatus = 0;
  bool cameraEndedEarly = ::waitpid(camera, &cameraStatus, WNOHANG) == camera;
  if (!cameraEndedEarly) {
    ::kill(camera, SIGTERM);
    waitExit(camera, 2000ms, cameraStatus);
  }
  if (!hostEnded) ::kill(host, SIGKILL);
  ASSERT_TRUE(hostEnded);
  EXPECT_FALSE(cameraEndedEarly) << "the extension must keep running";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  plat::Value summary = readJSON(dir / "host.json");
  EXPECT_GE(intAt(summary, "hellos"), 1);
  EXPECT_GE(intAt(summary, "stateCount"), 1);
  EXPECT_GT(intAt(summary, "framesSent"), 20);
  EXPECT_EQ(intAt(summary, "snapshots"), 1);
  EXPECT_GT(intAt(summary, "lastSnapshotBytes"), 1000);
  EXPECT_EQ(intAt(summary, "keyframeRequests"), 0);
  EXPECT_EQ(intAt(summary, "nonCanonical"), 0);
  const plat::Value* hello = summary.find("hello");
  ASSERT_TRUE(hello && hello->isDict());
  EXPECT_EQ(*hello->find("role")->asString(), "extension");
  EXPECT_EQ(intAt(*hello, "proto"), 1);
  EXPECT_EQ(intAt(*hello, "pid"), camera);
  const plat::Value* state = summary.find("states");
  ASSERT_TRUE(state && state->isDict());
  EXPECT_EQ(*state->find("streaming")->asBool(), true);
  const plat::Array* clients = state->find("clients")->asArray();
  ASSERT_TRUE(clients && clients->size() == 1);
  EXPECT_EQ(*(*clients)[0].find("app")->asString(), "com.example.viewer");
  EXPECT_EQ(intAt((*clients)[0], "pid"), 4321);
  const plat::Value* stats = summary.find("stats");
  ASSERT_TRUE(stats && stats->isDict());
  // About 40 by then; sanitizer builds decode far fewer.
  EXPECT_GE(intAt(*stats, "decoded"), 3);
  EXPECT_GE(intAt(*stats, "sentLive"), 3);
  EXPECT_EQ(intAt(*stats, "decodeErrors"), 0);

  plat::Value client = readJSON(dir / "client-4321.json");
  // At 30 Hz this is about a hundred; sanitizer builds run far slower.
  EXPECT_GT(intAt(client, "frames"), 20);
  EXPECT_EQ(intAt(client, "width"), 1280);
  EXPECT_EQ(intAt(client, "height"), 720);
  EXPECT_TRUE(std::filesystem::exists(dir / "client-4321.png"));
}

// The log goes to standard error; a reader that goes away must not end the
// camera (a write to a closed pipe would otherwise raise SIGPIPE).
TEST(CameraProgram, KeepsRunningWhenItsLogReaderGoesAway) {
  TAKE_PORT_OR_SKIP();
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  std::vector<std::string> envText = {"PLAT_CAMERA_CLIENTS=4321:com.example.viewer"};
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(CAMERA_PROGRAM), nullptr};
  pid_t camera = -1;
  int rc = posix_spawn(&camera, CAMERA_PROGRAM, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ASSERT_EQ(rc, 0);
  // Start-up logs several lines (started, start requested, clients, stream
  // started, host not reachable), all into the closed pipe.
  int status = 0;
  bool ended = waitExit(camera, 1500ms, status);
  if (!ended) {
    ::kill(camera, SIGTERM);
    waitExit(camera, 2000ms, status);
  }
  EXPECT_FALSE(ended) << "the extension ended with status " << status;
}

// Started with fds 0 to 2 closed, the extension puts /dev/null on them
// before it opens anything, so its log file gets each line once instead of
// also receiving the "standard error" copy.
TEST(CameraProgram, ClosedStandardDescriptorsGetDevNull) {
  TAKE_PORT_OR_SKIP();
  auto dir = pelio::test::makeTempDir("program-fds");
  std::string logFile = (dir / "camera.log").string();
  std::vector<std::string> envText = {"PLAT_LOG_FILE=" + logFile,
                                      "PLAT_CAMERA_CLIENTS=4321:com.example.viewer"};
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(CAMERA_PROGRAM), nullptr};
  pid_t camera = ::fork();
  ASSERT_GE(camera, 0);
  if (camera == 0) {
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    ::execve(CAMERA_PROGRAM, argv, envp.data());
    _exit(127);
  }
  // Start-up writes its lines within milliseconds; the wait leaves a loaded
  // machine (sanitizer builds) the time to write them all.
  std::this_thread::sleep_for(1500ms);
  std::vector<std::string> targets;
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    targets.push_back(std::filesystem::read_symlink(
        "/proc/" + std::to_string(camera) + "/fd/" + std::to_string(fd), ec).string());
  }
  ::kill(camera, SIGTERM);
  int status = 0;
  if (!waitExit(camera, 2000ms, status)) {
    ::kill(camera, SIGKILL);
    waitExit(camera, 2000ms, status);
  }
  for (const auto& t : targets) EXPECT_EQ(t, "/dev/null");
  std::ifstream in(logFile);
  std::string line;
  std::set<std::string> seen;
  int lines = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(seen.insert(line).second) << "written twice: " << line;
    ++lines;
  }
  EXPECT_GE(lines, 2);
  EXPECT_EQ(seen.count(""), 0u);
}

}  // namespace
