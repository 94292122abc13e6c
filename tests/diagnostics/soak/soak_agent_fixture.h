#pragma once

// The real agent on private directories and this case's desktop, driven
// through command files, with readers of its event log.
//
//   startAgent();
//   run("s1", R"({"cmd":"soak-start"})");
//   ASSERT_TRUE(waitForEvents("stream-started", 1));
//   expectCleanExit();
//
// The fixture opens the desktop before any knob is set, so knobs reach the
// agent. Threads: the test's thread only. TearDown clears the knobs; the
// agent is killed when still running.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"
#include "tests/support/agent_process.h"

namespace pelio::test {

class SoakAgentFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void startAgent();
  // The result of a command file, or null when none came in time.
  plat::Value run(const std::string& id, const std::string& json, double seconds = 10);
  // The event log's lines parsed, those of one kind, and every line's kind.
  std::vector<plat::Value> events() const;
  std::vector<plat::Value> eventsOf(std::string_view kind) const;
  std::vector<std::string> kinds() const;
  bool waitForEvents(std::string_view kind, size_t count, double seconds = 15) const;
  // SIGTERM: the agent leaves with 0, never with a watchdog's 70.
  void expectCleanExit();

  AgentProcess agent_;
};

}  // namespace pelio::test
