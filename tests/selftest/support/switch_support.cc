/*
 * Runs the program once per call with the given switches and fault knobs, collecting its status,
 * duration and output, and provides temporary directories that last as long as their object.
 */
#include "tests/selftest/support/switch_support.h"

#include <stdlib.h>

#include <chrono>

#include "tests/support/agent_process.h"

namespace pelio::test {

SwitchRun runSwitch(const std::vector<std::string>& args, double waitSeconds, const std::string& knobs) {
  // Each case runs in a process of its own, so the variable is the case's.
  if (knobs.empty()) {
    ::unsetenv("PLAT_KNOBS");
  } else {
    ::setenv("PLAT_KNOBS", knobs.c_str(), 1);
  }
  AgentProcess agent;
  SwitchRun run;
  const auto started = std::chrono::steady_clock::now();
  // A process that does not start yields a SwitchRun as constructed, with nothing filled in.
  if (!agent.start(args)) return run;
  run.status = agent.waitExit(waitSeconds);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.out = agent.stdOut();
  run.err = agent.stdErr();
  run.log = agent.agentLog();
  return run;
}

ShortDir::ShortDir() {
  std::string pattern = "/tmp/pelio-st-XXXXXX";
  // mkdtemp replaces the X's in place. On failure path_ stays empty, and the destructor then
  // removes nothing.
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

ShortDir::~ShortDir() {
  // Passing an error_code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace pelio::test
