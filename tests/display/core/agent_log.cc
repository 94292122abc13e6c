#include "tests/display/core/agent_log.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/command_line.h"
#include "agent/log.h"
#include "agent/paths.h"
#include "tests/support/test_env.h"

namespace pelio::test {

void useTestLogs() {
  std::filesystem::path root = makeTempDir("display");
  setCommandLine({"display_core_tests", "--logs", (root / "logs").string(), "--support", (root / "support").string(),
                  "--tmp", (root / "tmp").string()});
}

std::string agentLogText() {
  agentLog().drain(2.0);
  std::ifstream in(Paths::logs() / "agent.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool waitForLog(const std::string& text, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    if (agentLogText().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int logCount(const std::string& text) {
  std::string log = agentLogText();
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

}  // namespace pelio::test
