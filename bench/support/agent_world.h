#pragma once

// A benchmark's private world for the real agent: a private directory with
// its own desktop (which every child inherits) and the agent's log,
// support and tmp directories; pelio-capture running on them; and the
// host's side of its control directory: command files put in by a rename,
// cancel files, the result files.
//
//   AgentWorld world("bench-session", PELIO_CAPTURE_PATH);   // first thing in main: it sets the environment
//   if (!world.ok() || !world.startAgent()) fail(world.error());
//   world.command("s1", R"({"cmd":"session","id":"s1",...})");
//   ... world.cancel("s1"); auto result = world.waitResult("s1", 30); ...
//   world.quitAgent();
//
// Threads: made and destroyed on the main thread before any other thread
// starts and after every other has ended. Destruction kills an agent still
// running, then removes the directory.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bench/support/bench_dir.h"
#include "bench/support/child_program.h"
#include "platform/core/value.h"

namespace pelio::bench {

class AgentWorld {
 public:
  // The directory is /tmp/`name`-XXXXXX; `agentPath` the agent inside its
  // bundle.
  AgentWorld(const std::string& name, std::string agentPath);
  ~AgentWorld();
  AgentWorld(const AgentWorld&) = delete;
  AgentWorld& operator=(const AgentWorld&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path ctl() const { return dir_.tmp() / "ctl"; }
  std::filesystem::path results(const std::string& id) const { return dir_.tmp() / "results" / id; }
  std::filesystem::path agentLog() const { return dir_.logs() / "agent.log"; }

  // Starts the agent and waits until its control directory exists; false
  // (with error()) when it did not come up within 20 s.
  bool startAgent();
  // The running agent's process id; -1 without one.
  pid_t agentPid() const { return agent_ ? agent_->pid() : -1; }
  // Writes `id`.cmd.json beside the control directory and renames it in, as
  // a host does, so the agent never reads it half-written.
  void command(const std::string& id, const std::string& json) const;
  // Creates the cancel file of a running command.
  void cancel(const std::string& id) const;
  std::filesystem::path resultFile(const std::string& id) const { return ctl() / (id + ".result.json"); }
  // The result file of `id` parsed, once it is there (looked for every
  // 10 ms) within `seconds`; nullopt without one or when it is no JSON.
  std::optional<plat::Value> waitResult(const std::string& id, double seconds) const;
  // The "quit" command, then the agent's end within 10 s (killed after that).
  std::optional<plat::rt::ExitStatus> quitAgent();
  std::string agentStdErr() const;

 private:
  BenchDir dir_;
  const std::string agentPath_;
  std::string error_;
  std::unique_ptr<ChildProgram> agent_;
};

}  // namespace pelio::bench
