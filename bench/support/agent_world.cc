/*
 * Keeps one agent process and its private directory together for a benchmark, and exchanges
 * commands and results with it as files. A command goes in under its id, and the same id names the
 * cancel file and the result file that waitResult polls for and parses. Failures in construction
 * or start-up are kept in error_, while quitAgent reports through the exit status it returns.
 */
#include "bench/support/agent_world.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/desktop/desktop.h"
#include "platform/json/json_parser.h"

namespace pelio::bench {

namespace fs = std::filesystem;

AgentWorld::AgentWorld(const std::string& name, std::string agentPath)
    : dir_(name), agentPath_(std::move(agentPath)) {
  // Returning here keeps the directory's error from being replaced by a later desktop error.
  if (!dir_.ok()) {
    error_ = dir_.error();
    return;
  }
  // Opened here too: benchmarks watch the agent's virtual displays come and
  // go.
  if (auto e = plat::desk::openDesktop()) error_ = "desktop: " + e->description();
}

// The agent goes before the directory it works in.
AgentWorld::~AgentWorld() { agent_.reset(); }

bool AgentWorld::startAgent() {
  agent_ = std::make_unique<ChildProgram>(
      agentPath_,
      std::vector<std::string>{"--logs", dir_.logs().string(), "--support", dir_.support().string(), "--tmp",
                               dir_.tmp().string()},
      dir() / "agent");
  if (!agent_->spawned()) {
    error_ = agent_->spawnError();
    return false;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::is_directory(ctl())) {
    // Checked only while the directory is missing, so an agent that makes it just before the
    // deadline still counts as started.
    if (std::chrono::steady_clock::now() > end || !agent_->running()) {
      error_ = "the agent did not come up: " + agent_->stdErr();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void AgentWorld::command(const std::string& id, const std::string& json) const {
  const fs::path staging = dir_.tmp() / (".staging-" + id);
  // For id "s1" the text goes to .staging-s1 in tmp, is closed with this statement, and then
  // becomes ctl/s1.cmd.json.
  std::ofstream(staging, std::ios::binary) << json;
  std::error_code ec;
  fs::rename(staging, ctl() / (id + ".cmd.json"), ec);
}

void AgentWorld::cancel(const std::string& id) const { std::ofstream(ctl() / (id + ".cancel")); }

std::optional<plat::Value> AgentWorld::waitResult(const std::string& id, double seconds) const {
  const fs::path file = resultFile(id);
  // The cast turns fractional seconds into the clock's own ticks, which a floating-point duration
  // does not convert to implicitly.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(seconds));
  // The file is looked for before the clock, so a result already there is returned even with
  // `seconds` at 0.
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto parsed = plat::json::parse(readOutput(file));
  if (!parsed) return std::nullopt;
  return *parsed.value;
}

std::optional<plat::rt::ExitStatus> AgentWorld::quitAgent() {
  if (!agent_) return std::nullopt;
  command("bench-quit", R"({"cmd":"quit","id":"bench-quit"})");
  auto status = agent_->waitExit(10);
  if (!status) {
    agent_->terminate();
    // The status stays empty if this second wait runs out too, about 15 s after the command.
    status = agent_->waitExit(5);
  }
  return status;
}

// quitAgent leaves agent_ set, so the output can still be asked for after the agent has ended;
// before startAgent it is empty.
std::string AgentWorld::agentStdErr() const { return agent_ ? agent_->stdErr() : std::string(); }

}  // namespace pelio::bench
