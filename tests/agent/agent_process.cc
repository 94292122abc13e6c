/*
 * Runs the capture program as a child process and lets a test drive it through signals and command
 * files, then read back what it wrote. A test calls start, waits for a log line or a result file,
 * and collects the exit status with waitExit. The waits poll every 5 ms until their deadline. pid_
 * and status_ tie start, waitExit and the destructor together: they tell whether a child is still
 * to be reaped.
 */
#include "tests/agent/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/json/json_parser.h"
#include "tests/support/test_env.h"

extern char** environ;

namespace pelio::test {

namespace fs = std::filesystem;

AgentProcess::AgentProcess() : root_(makeTempDir("agent")) {}

AgentProcess::~AgentProcess() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be killed.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::string AgentProcess::program() { return PELIO_CAPTURE_PATH; }

std::vector<std::string> AgentProcess::arguments(const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {program(), "--logs", logs().string(), "--support", support().string(),
                                   "--tmp", tmp().string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

bool AgentProcess::start(std::vector<std::string> extra) {
  auto args = arguments(extra);
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until the spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string err = (root_ / "stderr.txt").string();
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The test main ignores SIGPIPE, which would survive exec.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A blocked signal stays blocked across exec, so the child gets an empty mask.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

std::optional<int> AgentProcess::waitExit(double seconds) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3, death by SIGKILL gives -9. The value is kept because a child can be
      // reaped only once.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

void AgentProcess::signal(int signo) const { ::kill(pid_, signo); }

void AgentProcess::command(const std::string& name, const std::string& json) const {
  fs::create_directories(ctl());
  fs::path staging = tmp() / (".staging-" + name);
  // The temporary stream closes at the end of this statement, so the rename publishes a complete
  // file and a polling reader never sees half of one.
  std::ofstream(staging, std::ios::binary) << json;
  fs::rename(staging, ctl() / name);
}

bool AgentProcess::waitForFile(const fs::path& p, double seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    if (fs::exists(p)) {
      // A .json file counts only once it parses, so one still being written keeps the loop
      // waiting.
      if (p.extension() != ".json" || plat::json::parse(readFile(p))) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool AgentProcess::waitForLog(const std::string& text, double seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    // The whole log is searched each time, so text written before the call matches too.
    if (agentLog().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::string AgentProcess::agentLog() const { return readFile(logs() / "agent.log"); }
std::string AgentProcess::eventLog() const { return readFile(logs() / "soak.log"); }
std::string AgentProcess::stdErr() const { return readFile(root_ / "stderr.txt"); }

}  // namespace pelio::test
