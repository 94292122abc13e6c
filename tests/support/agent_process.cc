/*
 * Runs the capture program as a child process under a private temporary root and lets a test steer
 * and observe it. Output streams go to files in that root, commands are dropped as files into the
 * control directory, and the waiting methods poll files and logs until a deadline. The exit status
 * is kept once seen, and the destructor relies on it to decide whether the child must still be
 * killed.
 */
#include "tests/support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/core/unique_fd.h"
#include "platform/json/json_parser.h"
#include "tests/support/test_env.h"

namespace pelio::test {

namespace fs = std::filesystem;

AgentProcess::AgentProcess() : root_(makeTempDir("agent")) {}

AgentProcess::~AgentProcess() {
  // No status means that no exit has been collected yet. After a collected exit the pid may belong
  // to another process, so it must not be signalled.
  if (process_ && !status_) {
    process_->kill();
    process_->waitExit(5);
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
  plat::UniqueFd err(::open((root_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // The descriptor is only lent; err closes it after the spawn.
  return start(std::move(extra), err.get());
}

bool AgentProcess::start(std::vector<std::string> extra, int stderrFd) {
  auto args = arguments(extra);
  plat::UniqueFd out(::open((root_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  auto spawned = plat::rt::spawn(args.front(), std::vector<std::string>(args.begin() + 1, args.end()), out.get(),
                                 stderrFd);
  if (auto* p = std::get_if<plat::rt::Process>(&spawned)) process_.emplace(std::move(*p));
  return process_.has_value();
}

std::optional<int> AgentProcess::waitExit(double seconds) {
  if (status_ || !process_) return status_;
  // Exit codes and signals share one int: exit code 3 gives 3, death by SIGKILL gives -9. After a
  // timeout the status stays empty and the call can be repeated.
  if (auto st = process_->waitExit(seconds)) status_ = st->exited() ? st->code : -st->signal;
  return status_;
}

void AgentProcess::signal(int signo) const { ::kill(pid(), signo); }

void AgentProcess::command(const std::string& name, const std::string& json) const {
  fs::create_directories(ctl());
  fs::path staging = tmp() / (".staging-" + name);
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // the rename. Renaming within one filesystem is atomic, so a reader of the control directory
  // never finds a half-written command.
  std::ofstream(staging, std::ios::binary) << json;
  fs::rename(staging, ctl() / name);
}

bool AgentProcess::waitForFile(const fs::path& p, double seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    if (fs::exists(p)) {
      // A .json file counts only once it parses, so one caught in the middle of being written is
      // polled again. Other files count as soon as they exist.
      if (p.extension() != ".json" || plat::json::parse(readFile(p))) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool AgentProcess::waitForLog(const std::string& text, double seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    // The child's log queue can't be drained from here, so the whole file is read again on each
    // round.
    if (agentLog().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::string AgentProcess::agentLog() const { return readFile(logs() / "agent.log"); }
std::string AgentProcess::eventLog() const { return readFile(logs() / "soak.log"); }
std::string AgentProcess::stdErr() const { return readFile(root_ / "stderr.txt"); }
std::string AgentProcess::stdOut() const { return readFile(root_ / "stdout.txt"); }

}  // namespace pelio::test
