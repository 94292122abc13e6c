/*
 * Drives one viewer session from outside and checks what it leaves behind. SetUp opens the
 * desktop, notes the main display and starts the agent; a test then starts a sender, and
 * optionally a drawer, before runSession drops a command file that carries the sender's socket
 * path. Progress is read by polling the agent's log, and the outcome comes from the result file,
 * the event log and the sender's summary. expectTornDown compares these with each other and with
 * the desktop as SetUp found it. Helper times are mostly given unstretched and multiplied by
 * slowFactor() inside.
 */
#include "tests/session/e2e/session_fixture.h"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "agent/json_output.h"
#include "display/arrangement.h"
#include "platform/core/knob.h"
#include "platform/core/unique_fd.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/displays.h"
#include "platform/json/json_parser.h"
#include "tests/support/files.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

namespace pelio::test {

namespace fs = std::filesystem;

namespace {

// A display counts as this system's only when both numbers match; expectTornDown relies on the
// pair to tell that no virtual display is left.
constexpr uint32_t kVendor = 0x5045;
constexpr uint32_t kProduct = 0x5350;

// Text that does not parse gives a null value, so callers see it as they see an absent result:
// isDict() is false.
plat::Value parseFile(const fs::path& p) {
  auto parsed = plat::json::parse(readFile(p));
  return parsed ? *parsed.value : plat::Value();
}

}  // namespace

double slowFactor() {
#ifdef PELIO_SESSION_E2E_TSAN
  return 3.0;
#else
  return 1.0;
#endif
}

std::string cueAt(const std::string& what, double seconds) {
  std::ostringstream out;
  out << what << "@" << seconds * slowFactor();
  return out.str();
}

// Without HiDPI a point is a pixel, so one size serves both wantPixels and wantPoints. The
// session's own 60 s limit is not stretched by slowFactor().
plat::Dict smallDisplay(int64_t width, int64_t height, double hz) {
  const plat::Value size(plat::Array{plat::Value(width), plat::Value(height)});
  plat::Dict vd{{"hiDPI", plat::Value(int64_t{0})},
                {"modes", plat::Value(plat::Array{plat::Value(plat::Array{
                              plat::Value(double(width)), plat::Value(double(height)), plat::Value(hz)})})},
                {"maxPixels", plat::Value(plat::Array{plat::Value(int64_t{1920}), plat::Value(int64_t{1200})})},
                {"wantPixels", size},
                {"wantPoints", size},
                {"wantHz", plat::Value(hz)}};
  return plat::Dict{{"vd", plat::Value(std::move(vd))}, {"maxSeconds", plat::Value(60.0)}};
}

std::vector<uint32_t> pelioDisplays() {
  std::vector<uint32_t> ids;
  for (uint32_t id : plat::desk::onlineDisplays(32).ids)
    if (plat::desk::vendorNumber(id) == kVendor && plat::desk::modelNumber(id) == kProduct) ids.push_back(id);
  return ids;
}

// An absent key, a value that is not text and an empty text all give "", so a test that must tell
// them apart needs has() as well.
std::string textOf(const plat::Value& v, std::string_view key) {
  const plat::Value* f = v.find(key);
  return f && f->asString() ? *f->asString() : std::string();
}

bool has(const plat::Value& v, std::string_view key) { return v.find(key) != nullptr; }

// Sorting makes the list comparable with a literal whatever order the object iterates in; a value
// that is no object gives an empty list.
std::vector<std::string> keysOf(const plat::Value& v) {
  std::vector<std::string> keys;
  if (const plat::Dict* d = v.asDict())
    for (const auto& [k, _] : *d) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<int64_t> intsAt(const plat::Value& v, std::string_view a, std::string_view b) {
  const plat::Value* outer = v.find(a);
  return outer ? intsOf(*outer, b) : std::vector<int64_t>{};
}

// ---- SessionE2ETest ----

void SessionE2ETest::SetUp() {
  // The returned optional holds a value only on failure. This comes before any knob is touched, so
  // that knobs set later reach the agent.
  ASSERT_FALSE(plat::desk::openDesktop().has_value());
  plat::knob::clearAll();
  // Read before the agent exists, so no session can have changed it yet; expectTornDown expects
  // the same display to be main again.
  mainBefore_ = plat::desk::mainDisplay();
  startAgent();
}

void SessionE2ETest::TearDown() {
  // First, so that a queue held by a "hang" knob is let go before the
  // processes are killed.
  plat::knob::clearAll();
  if (drawer_) {
    drawer_->kill();
    drawer_->waitExit(5);
    drawer_.reset();
  }
  if (::testing::Test::HasFailure()) {
    // The agent writes its log lines to standard error too: the rest of
    // that is only wanted when it logged nothing.
    const std::string log = agent_.agentLog();
    std::cerr << "---- agent log ----\n" << log;
    if (log.empty()) std::cerr << "---- agent stderr ----\n" << agent_.stdErr() << "\n";
    if (sender_) std::cerr << "---- sender stderr ----\n" << sender_->stdErr() << "\n";
  }
}

void SessionE2ETest::startAgent() {
  // A failed ASSERT in a helper like this leaves only the helper, not the test that called it.
  ASSERT_TRUE(agent_.start());
  ASSERT_TRUE(agent_.waitForLog("agent start build=", wait(10))) << agent_.stdErr();
}

void SessionE2ETest::startSender(const SenderSetup& setup) {
  sender_ = std::make_unique<SenderProcess>(setup);
  ASSERT_TRUE(sender_->spawned()) << "the sender did not start";
  // Waiting here means the socket already accepts links when runSession hands its path to the
  // agent.
  ASSERT_TRUE(sender_->waitListening(wait(10))) << sender_->stdErr();
}

void SessionE2ETest::startDrawer() {
  // Moving content on the session's display, so that capture has a new
  // picture at every refresh of its 60 Hz mode (at a lower rate every other
  // refresh would be idle, which the half-rate guard takes for a capture
  // gone to half rate); it waits for the display to appear.
  auto spawned = plat::rt::spawn(PELIO_DRAWER_PATH,
                                 {"--display", "pelio", "--fps", "60", "--size", "160x100", "--wait-seconds", "30"},
                                 -1, -1);
  auto* p = std::get_if<plat::rt::Process>(&spawned);
  ASSERT_NE(p, nullptr) << "the drawer did not start";
  drawer_.emplace(std::move(*p));
}

void SessionE2ETest::runSession(plat::Dict args, const std::string& id) {
  // A "sock" given by the test wins. The arguments are taken by value, so adding the key does not
  // touch the caller's copy.
  if (!args.contains("sock") && sender_) args["sock"] = plat::Value(sender_->socketPath());
  const plat::Dict command{{"cmd", plat::Value("session")}, {"id", plat::Value(id)}, {"args", plat::Value(args)}};
  agent_.command(id + ".cmd.json", jsonString(plat::Value(command)));
}

// Counts matching lines from the start of the log, not from the call: after a first "640x400"
// pass, a wait for the retry at that size must ask for 2.
bool SessionE2ETest::waitStreaming(const std::string& size, int count, double seconds) {
  const std::string line = ": streaming display ";
  return eventually(
      [&] {
        const std::string log = agent_.agentLog();
        int seen = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
          const size_t open = log.find(" (", at);
          // The comma is part of the comparison, so "640x40" does not match a line that says
          // "640x400,".
          if (size.empty() || log.compare(open + 2, size.size() + 1, size + ",") == 0) ++seen;
        }
        return seen >= count;
      },
      wait(seconds));
}

void SessionE2ETest::cancel(const std::string& id) const {
  std::ofstream(agent_.ctl() / (id + ".cancel")) << "";
}

void SessionE2ETest::stopFile() const { std::ofstream(agent_.tmp() / "session-stop") << ""; }

plat::Value SessionE2ETest::result(const std::string& id, double seconds) const {
  const fs::path file = agent_.ctl() / (id + ".result.json");
  // The limit is stretched here, so the default 20 s becomes 60 s under TSan.
  if (!agent_.waitForFile(file, wait(seconds))) return plat::Value();
  return parseFile(file);
}

// A started sender that gives no summary fails the test without stopping it; with no sender the
// null value comes back silently.
plat::Value SessionE2ETest::senderSummary(double seconds) {
  if (!sender_) return plat::Value();
  auto s = sender_->summary(wait(seconds));
  EXPECT_TRUE(s) << "no summary from the sender; its errors: " << sender_->stdErr();
  return s.value_or(plat::Value());
}

std::vector<plat::Value> SessionE2ETest::sessionEnds() const {
  std::vector<plat::Value> out;
  std::istringstream lines(agent_.eventLog());
  for (std::string line; std::getline(lines, line);) {
    auto parsed = plat::json::parse(line);
    // Lines that do not parse are skipped, and entries keep the log's order.
    if (parsed && textOf(*parsed.value, "kind") == "viewer-session-end") out.push_back(*parsed.value);
  }
  return out;
}

// The id names both the command and the result file, so two calls in one test use different ids.
// It is pasted into the JSON unescaped and must hold no quotes or backslashes.
void SessionE2ETest::expectAgentAnswers(const std::string& id) {
  agent_.command(id + ".cmd.json", R"({"cmd":"status","id":")" + id + R"("})");
  const plat::Value r = result(id, 10);
  ASSERT_TRUE(r.isDict()) << "the agent did not answer a status command after the session";
  EXPECT_FALSE(has(r, "error")) << jsonString(r);
}

fs::path SessionE2ETest::arrangementFile() const { return agent_.support() / kArrangementFileName; }

void SessionE2ETest::expectTornDown(const plat::Value& r, const std::string& end, bool withDisplay) const {
  ASSERT_TRUE(r.isDict()) << "no result file";
  EXPECT_EQ(textOf(r, "end"), end) << jsonString(r);
  EXPECT_EQ(textOf(r, "cmd"), "session");
  for (const char* key : {"args", "build", "arrangementBefore", "arrangementAfter", "otherWindowsChecked",
                          "otherWindowsMoved", "seconds", "elapsedS", "id"})
    EXPECT_TRUE(has(r, key)) << "no \"" << key << "\" in " << jsonString(r);
  const plat::Value* restored = r.find("displayRestored");
  ASSERT_NE(restored, nullptr) << jsonString(r);
  EXPECT_EQ(restored->asBool(), true) << jsonString(r);
  if (withDisplay) {
    EXPECT_TRUE(has(r, "display")) << "no settle report";
    EXPECT_TRUE(has(r, "restore")) << "a virtual-display session restores the saved arrangement";
  } else {
    EXPECT_FALSE(has(r, "restore")) << "nothing to restore without a virtual display";
    EXPECT_FALSE(has(r, "restoreAfterDestroy"));
  }
  EXPECT_FALSE(fs::exists(arrangementFile())) << "the saved arrangement was kept although restored";
  // The window server removes a released display after a short delay.
  EXPECT_TRUE(eventually([] { return pelioDisplays().empty(); }, wait(3))) << "a virtual display was left on line";
  EXPECT_EQ(plat::desk::mainDisplay(), mainBefore_) << "the main display was not put back";

  const auto ends = sessionEnds();
  // The whole event log is counted, so this holds only while the test has ended exactly one
  // session.
  ASSERT_EQ(ends.size(), 1u) << agent_.eventLog();
  const plat::Value& e = ends.front();
  // The key set must match exactly: a key added to the event fails here until it is listed, in
  // sorted order.
  EXPECT_EQ(keysOf(e), (std::vector<std::string>{"displayRestored", "end", "kind", "pid", "seconds", "session", "ts"}))
      << jsonString(e);
  EXPECT_EQ(textOf(e, "session"), textOf(r, "id"));
  EXPECT_EQ(textOf(e, "end"), end);
  ASSERT_NE(e.find("displayRestored"), nullptr);
  EXPECT_EQ(e.find("displayRestored")->asBool(), true);
  ASSERT_NE(e.find("seconds"), nullptr);
  ASSERT_TRUE(e.find("seconds")->asInt()) << "the event's seconds are whole: " << jsonString(e);
  const plat::Value* secs = r.find("seconds");
  ASSERT_TRUE(secs && secs->asNumber());
  // The result may carry a fraction while the event is whole: 12.9 in the result must be 12 in the
  // event.
  EXPECT_EQ(*e.find("seconds")->asInt(), int64_t(*secs->asNumber())) << "truncated toward zero";
}

}  // namespace pelio::test
