/*
 * Runs the capture agent as a child process in a private directory and talks to it through files
 * alone. The constructor prepares the directory and desktop and leaves any failure in error_.
 * startAgent then has to succeed before command, cancel or quitAgent are of use, since they put
 * files into the control directory it waits for.
 */
#include "bench/session/session_world.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/desktop/desktop.h"

namespace pelio::bench {

namespace fs = std::filesystem;

SessionWorld::SessionWorld() : dir_("bench-session") {
  if (!dir_.ok()) {
    error_ = dir_.error();
    return;
  }
  // Opened here too: the benchmark watches the session's virtual display
  // come and go.
  if (auto e = plat::desk::openDesktop()) error_ = "desktop: " + e->description();
}

// The agent goes before the directory it works in.
SessionWorld::~SessionWorld() { agent_.reset(); }

bool SessionWorld::startAgent() {
  agent_ = std::make_unique<ChildProgram>(
      PELIO_CAPTURE_PATH,
      std::vector<std::string>{"--logs", dir_.logs().string(), "--support", dir_.support().string(), "--tmp",
                               dir_.tmp().string()},
      dir() / "agent");
  if (!agent_->spawned()) {
    error_ = agent_->spawnError();
    return false;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The directory's appearance is the ready signal. An agent that exits early ends the wait at
  // once instead of using up the 20 s.
  while (!fs::is_directory(ctl())) {
    if (std::chrono::steady_clock::now() > end || !agent_->running()) {
      error_ = "the agent did not come up: " + agent_->stdErr();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void SessionWorld::command(const std::string& id, const std::string& json) const {
  const fs::path staging = dir_.tmp() / (".staging-" + id);
  // The unnamed stream is closed at the end of this statement, so the whole text is written before
  // the rename shows it to the agent.
  std::ofstream(staging, std::ios::binary) << json;
  std::error_code ec;
  fs::rename(staging, ctl() / (id + ".cmd.json"), ec);
}

void SessionWorld::cancel(const std::string& id) const { std::ofstream(ctl() / (id + ".cancel")); }

std::optional<plat::rt::ExitStatus> SessionWorld::quitAgent() {
  if (!agent_) return std::nullopt;
  command("bench-quit", R"({"cmd":"quit","id":"bench-quit"})");
  auto status = agent_->waitExit(10);
  // No status after 10 s means the agent ignored the command; it is terminated and given 5 s more.
  if (!status) {
    agent_->terminate();
    status = agent_->waitExit(5);
  }
  return status;
}

std::string SessionWorld::agentStdErr() const { return agent_ ? agent_->stdErr() : std::string(); }

}  // namespace pelio::bench
