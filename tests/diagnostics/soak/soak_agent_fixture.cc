/*
 * Drives a running agent from outside for the soak tests: it starts the agent, hands it command
 * files, waits for the result files and reads its event log. A test calls startAgent before run or
 * expectCleanExit. The event queries parse the log afresh on each call, so they see what the agent
 * has written up to then.
 */
#include "tests/diagnostics/soak/soak_agent_fixture.h"

#include <signal.h>

#include <iostream>

#include "platform/core/knob.h"
#include "platform/desktop/desktop.h"
#include "platform/json/json_parser.h"
#include "tests/diagnostics/soak/soak_fixture.h"
#include "tests/support/files.h"
#include "tests/support/test_time.h"

namespace pelio::test {

void SoakAgentFixture::SetUp() {
  // openDesktop returns a value only on failure, so an empty result means that the desktop is
  // open.
  ASSERT_FALSE(plat::desk::openDesktop().has_value());
  plat::knob::clearAll();
}

void SoakAgentFixture::TearDown() {
  plat::knob::clearAll();
  // The agent's logs are printed only for a failed test.
  if (HasFailure())
    std::cerr << "---- agent log ----\n" << agent_.agentLog() << "---- events ----\n" << agent_.eventLog();
}

void SoakAgentFixture::startAgent() {
  ASSERT_TRUE(agent_.start());
  // Waiting for the start line keeps a test from sending commands before the agent has begun.
  ASSERT_TRUE(agent_.waitForLog("agent start build=", 5.0)) << agent_.stdErr();
}

// The id ties the two files together: "a" writes a.cmd.json and waits for a.result.json. A timeout
// and an unreadable result both give an empty Value.
plat::Value SoakAgentFixture::run(const std::string& id, const std::string& json, double seconds) {
  agent_.command(id + ".cmd.json", json);
  const auto file = agent_.ctl() / (id + ".result.json");
  if (!agent_.waitForFile(file, seconds)) return {};
  return plat::json::parse(readFile(file)).value.value_or(plat::Value());
}

std::vector<plat::Value> SoakAgentFixture::events() const { return parseEvents(agent_.eventLog()); }

std::vector<plat::Value> SoakAgentFixture::eventsOf(std::string_view kind) const {
  return eventsOfKind(events(), kind);
}

std::vector<std::string> SoakAgentFixture::kinds() const { return kindsOf(events()); }

// Counts from the beginning of the log, so earlier events of this kind are included in `count`.
bool SoakAgentFixture::waitForEvents(std::string_view kind, size_t count, double seconds) const {
  return eventually([&] { return eventsOf(kind).size() >= count; }, seconds);
}

void SoakAgentFixture::expectCleanExit() {
  // An exit code of 0 shows that the agent handled SIGTERM, whose default action would kill it.
  agent_.signal(SIGTERM);
  EXPECT_EQ(agent_.waitExit(5.0), 0) << agent_.stdErr();
}

}  // namespace pelio::test
