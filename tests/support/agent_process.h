#pragma once

// The real pelio-capture, started on private directories under a test's
// temporary directory and driven through command files and signals.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/spawn.h"

#include "tests/support/files.h"

namespace pelio::test {

class AgentProcess {
 public:
  // Makes logs/, support/ and tmp/ under a fresh temporary directory; the
  // program always gets --logs, --support and --tmp for them, then `extra`.
  AgentProcess();
  ~AgentProcess();  // SIGKILLs a program still running
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Starts the program; false when it could not be spawned. Its standard
  // output goes to stdout.txt in the root, its standard error to stderr.txt,
  // or to `stderrFd` when one is given.
  bool start(std::vector<std::string> extra = {});
  bool start(std::vector<std::string> extra, int stderrFd);
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // Its exit status once it has ended within `seconds`; -signal when killed.
  std::optional<int> waitExit(double seconds);
  void signal(int signo) const;

  // Writes a command file by a rename, as a host would, so the agent never
  // sees it half-written.
  void command(const std::string& name, const std::string& json) const;

  // Waits until the file exists (and, for JSON, parses) or the time is up.
  bool waitForFile(const std::filesystem::path& p, double seconds) const;
  // Waits until the agent log holds `text`.
  bool waitForLog(const std::string& text, double seconds) const;

  std::string agentLog() const;
  std::string eventLog() const;
  std::string stdErr() const;
  std::string stdOut() const;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path logs() const { return root_ / "logs"; }
  std::filesystem::path support() const { return root_ / "support"; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }
  std::filesystem::path ctl() const { return root_ / "tmp/ctl"; }

  // The program's path, its arguments for this instance.
  static std::string program();
  std::vector<std::string> arguments(const std::vector<std::string>& extra) const;

 private:
  std::filesystem::path root_;
  std::optional<plat::rt::Process> process_;
  std::optional<int> status_;
};

}  // namespace pelio::test
