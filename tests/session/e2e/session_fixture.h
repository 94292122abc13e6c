#pragma once

// A viewer session end to end: the real pelio-capture on private
// directories of this test, the sender program listening on a socket in the
// test's temporary directory, optionally the drawer moving a window on the
// session's display, a "session" command file pointing "sock" at the
// sender, and readers of everything the session leaves: the result file,
// the agent log, the event log, the saved arrangement file, the desktop and
// the sender's summary.
//
//   startSender({.cues = {cueAt("resize=800,500,1,60", 1)}});
//   runSession(smallDisplay());                // "sock" is the sender's
//   ASSERT_TRUE(waitStreaming());
//   cancel();
//   plat::Value r = result();                  // ctl/s1.result.json
//   expectTornDown(r, kWithdrawn);
//   plat::Value summary = senderSummary();
//
// Every gtest case runs in its own process, so each has its own desktop
// (the agent, the sender and the drawer inherit it) and its own knobs; the
// fixture opens the desktop before it sets any, so they reach the agent.
//
// Threads: the test's thread only. Destruction: the agent, the sender and
// the drawer are killed when still running; knobs are cleared first, which
// also releases a queue that a "hang" knob holds.
//
// Under TSan (PELIO_SESSION_E2E_TSAN) the agent and the sender run several
// times slower: slowFactor() stretches every wait and every cue time.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/value.h"
#include "platform/runtime/spawn.h"
#include "tests/support/agent_process.h"
#include "tests/support/sender_process.h"

namespace pelio::test {

// The end text of a session that the host's cancel file (or the agent's
// leaving) ended.
inline constexpr char kWithdrawn[] = "command withdrawn or pelio-host closed the stream";

// 3 in a TSan build, else 1.
double slowFactor();
// The cue "what@t" with t = seconds × slowFactor() after the sender accepted
// the link, which happens early in the session's start-up.
std::string cueAt(const std::string& what, double seconds);

// Session arguments for a small virtual display (no HiDPI), so that real
// encoders stay cheap: one mode of width × height at hz.
plat::Dict smallDisplay(int64_t width = 640, int64_t height = 400, double hz = 60);

// This system's virtual displays on line now.
std::vector<uint32_t> pelioDisplays();

// The text of a JSON value's key, or "" when absent or not a text.
std::string textOf(const plat::Value& v, std::string_view key);
// Whether the key is present.
bool has(const plat::Value& v, std::string_view key);
// The keys of an object, sorted.
std::vector<std::string> keysOf(const plat::Value& v);
// The integers of v[a][b] (-1 for an element that is not one); empty when
// absent.
std::vector<int64_t> intsAt(const plat::Value& v, std::string_view a, std::string_view b);

class SessionE2ETest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the agent (done by SetUp; again after a test stopped it).
  void startAgent();
  // The sender, listening; fails the test when it does not.
  void startSender(const SenderSetup& setup = {});
  // The drawer moving a window on this system's virtual display once one
  // is on line, until the fixture ends.
  void startDrawer();

  // Drops the "session" command file `id`.cmd.json with these arguments;
  // "sock" is the sender's socket unless the arguments name one.
  void runSession(plat::Dict args, const std::string& id = "s1");
  // Waits for the session's line "session <id>: streaming display <n> (WxH"
  // (with `size` "WxH" when given); `count` such lines when more.
  bool waitStreaming(const std::string& size = "", int count = 1, double seconds = 15);
  // The cancel file and the stop file of the running session.
  void cancel(const std::string& id = "s1") const;
  void stopFile() const;
  // The result file's JSON once it is there (null when it did not come).
  plat::Value result(const std::string& id = "s1", double seconds = 20) const;
  // The sender's summary once it ended (null when it did not).
  plat::Value senderSummary(double seconds = 15);
  // The event log's "viewer-session-end" entries.
  std::vector<plat::Value> sessionEnds() const;
  // A "status" command answers with a result that has no "error".
  void expectAgentAnswers(const std::string& id = "status-after");

  // What every session that reached its display must leave (the teardown's
  // keys with `end`, the arrangement restored and its file gone, no virtual
  // display on line, one end event), `withDisplay` telling a virtual
  // display from "existing".
  void expectTornDown(const plat::Value& result, const std::string& end, bool withDisplay = true) const;

  std::filesystem::path arrangementFile() const;
  double wait(double seconds) const { return seconds * slowFactor(); }

  AgentProcess agent_;
  std::unique_ptr<SenderProcess> sender_;
  std::optional<plat::rt::Process> drawer_;
  uint32_t mainBefore_ = 0;  // the main display when the test began
};

}  // namespace pelio::test
