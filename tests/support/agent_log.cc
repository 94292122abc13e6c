/*
 * Redirects the agent's directories through the process's command line and reads its log back from
 * disk. Searching and counting share one read, which drains the logger's queue first.
 */
#include "tests/support/agent_log.h"

#include <chrono>
#include <thread>

#include "agent/command_line.h"
#include "agent/log.h"
#include "agent/paths.h"
#include "tests/support/files.h"
#include "tests/support/test_env.h"

namespace pelio::test {

void useOwnAgentDirectories(std::string_view program) {
  std::filesystem::path root = makeTempDir("agent");
  setCommandLine({std::string(program), "--logs", (root / "logs").string(), "--support",
                  (root / "support").string(), "--tmp", (root / "tmp").string()});
}

std::string agentLogText() {
  // Asks only for a log that already exists, so reading does not create one.
  if (LineLog* l = agentLogIfMade()) l->drain(2.0);
  return readFile(Paths::logs() / "agent.log");
}

bool waitForLog(const std::string& text, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    if (agentLogText().find(text) != std::string::npos) return true;
    // Checked after the search, so even zero seconds gives one look.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int logCount(const std::string& text) { return countOf(agentLogText(), text); }

}  // namespace pelio::test
