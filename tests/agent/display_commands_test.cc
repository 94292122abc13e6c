// The agent's display-facing commands (modes, status, request-access) and
// its care of the desktop across starts, kills and signals, through the
// real program on this test's private desktop (the child inherits it).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/json_output.h"
#include "display/arrangement.h"
#include "platform/core/knob.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/permission.h"
#include "platform/json/json_parser.h"
#include "platform/runtime/process_info.h"
#include "platform/security/bundle.h"
#include "tests/support/agent_process.h"

namespace pelio::test {
namespace {

namespace fs = std::filesystem;
namespace admin = plat::desk::admin;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kVendor = 0x5045;
constexpr uint32_t kProduct = 0x5350;

// A candidate that never takes its wanted mode (it offers 120 Hz and waits
// for 60 Hz), so its display lives for the whole 5 s settle.
constexpr char kLingeringModes[] = R"({"cmd":"modes","args":{"candidates":[{"modes":[[1512,945,120]],"wantHz":60}]}})";

plat::Value resultOf(const AgentProcess& a, const std::string& id) {
  auto parsed = plat::json::parse(readFile(a.ctl() / (id + ".result.json")));
  return parsed.value.value_or(plat::Value());
}

// Runs one command file and gives its result; null when none came in time.
plat::Value runCommand(const AgentProcess& a, const std::string& id, const std::string& json, double seconds) {
  a.command(id + ".cmd.json", json);
  if (!a.waitForFile(a.ctl() / (id + ".result.json"), seconds)) return {};
  return resultOf(a, id);
}

void startAgent(AgentProcess& a) {
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.waitForLog("agent start build=", 5.0)) << a.stdErr();
}

bool waitUntil(const std::function<bool()>& done, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<uint32_t> online() { return plat::desk::onlineDisplays(32).ids; }

// This system's virtual displays on line now.
std::vector<uint32_t> pelioDisplays() {
  std::vector<uint32_t> ids;
  for (uint32_t id : online())
    if (plat::desk::vendorNumber(id) == kVendor && plat::desk::modelNumber(id) == kProduct) ids.push_back(id);
  return ids;
}

std::string jsonOf(const plat::Value& v) { return jsonString(v); }

// Equal as JSON: the result file does not keep whether a whole number was
// written as floating point, so numbers compare by value.
bool sameJSON(const plat::Value& a, const plat::Value& b) {
  if (a.isNumber() && b.isNumber()) return *a.asNumber() == *b.asNumber();
  if (a.isArray() && b.isArray()) {
    const plat::Array &x = *a.asArray(), &y = *b.asArray();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!sameJSON(x[i], y[i])) return false;
    return true;
  }
  return a == b;
}

testing::AssertionResult sameAs(const plat::Value* got, const plat::Value& want) {
  if (got != nullptr && sameJSON(*got, want)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << (got ? jsonString(*got) : std::string("(absent)")) << " is not "
                                     << jsonString(want);
}

std::vector<std::string> keysOf(const plat::Value& v) {
  std::vector<std::string> keys;
  if (const plat::Dict* d = v.asDict())
    for (const auto& [k, _] : *d) keys.push_back(k);
  return keys;
}

const plat::Array& arrayAt(const plat::Value& v, std::string_view key) {
  static const plat::Array none;
  const plat::Value* found = v.find(key);
  return found != nullptr && found->asArray() != nullptr ? *found->asArray() : none;
}

// A second monitor right of the built-in one, so that a display can be moved
// without changing which one is main.
uint32_t addExternal() {
  admin::DisplaySpec spec;
  spec.name = "External";
  spec.serial = 77;
  spec.origin = plat::Point{1512, 0};
  spec.modes.push_back(plat::desk::Mode{1920, 1080, 1920, 1080, 60, 3, true, 0, false});
  return admin::addDisplay(spec);
}

plat::Point originOf(uint32_t id) { return plat::desk::bounds(id).origin; }

// The arrangement of the desktop as it is now, as a session would save it.
std::string savedNow(const std::string& session) {
  return Arrangement::encode({plat::desk::mainDisplay(), Arrangement::places(), session, "2026-01-01T00:00:00.000Z"});
}

void writeSaved(const AgentProcess& a, const std::string& text) {
  std::ofstream(a.support() / kArrangementFileName, std::ios::binary) << text;
}

// ---- modes ------------------------------------------------------------

// One created display's entry: its four keys, a real id, a settle report.
void expectCreated(const plat::Value& entry, const std::string& what) {
  EXPECT_EQ(keysOf(entry), (std::vector<std::string>{"applySettings", "config", "displayID", "settle"})) << what;
  EXPECT_EQ(entry.find("applySettings")->asBool(), true) << what;
  EXPECT_GT(entry.find("displayID")->asInt().value_or(0), 0) << what;
  const plat::Value* settle = entry.find("settle");
  ASSERT_NE(settle, nullptr) << what;
  EXPECT_EQ(keysOf(*settle), (std::vector<std::string>{"elapsedMs", "final", "modeApplied", "selection"})) << what;
}

TEST(ModesCommand, WithoutCandidatesProbesTheSixBuiltInOnesInOrderAndLeavesNoDisplay) {
  AgentProcess a;
  startAgent(a);
  plat::Value r = runCommand(a, "m", R"({"cmd":"modes"})", 100.0);
  ASSERT_TRUE(r.isDict()) << a.agentLog();
  const plat::Array& results = arrayAt(r, "results");
  ASSERT_EQ(results.size(), 6u) << jsonOf(r);
  struct Expected {
    int64_t hiDPI;
    plat::Array modes;
    plat::Array wantPoints;
    double wantHz;
    // Whether the wanted mode is among the offered ones: the second offers
    // only 3024 x 1890 points while it waits for the default 1512 x 945.
    bool modeApplied;
  };
  const Expected expected[] = {
      {1, {plat::Array{1512.0, 945.0, 120.0}}, {1512, 945}, 120.0, true},
      {1, {plat::Array{3024.0, 1890.0, 120.0}}, {1512, 945}, 120.0, false},
      {1, {plat::Array{1512.0, 945.0, 120.0}, plat::Array{1512.0, 945.0, 60.0}}, {1512, 945}, 120.0, true},
      {0, {plat::Array{3024.0, 1890.0, 120.0}}, {3024, 1890}, 120.0, true},
      {1, {plat::Array{1512.0, 945.0, 144.0}}, {1512, 945}, 144.0, true},
      {1, {plat::Array{1512.0, 945.0, 240.0}}, {1512, 945}, 240.0, true},
  };
  for (size_t i = 0; i < 6; ++i) {
    std::string what = "candidate " + std::to_string(i + 1);
    expectCreated(results[i], what);
    const plat::Value* config = results[i].find("config");
    ASSERT_NE(config, nullptr) << what;
    EXPECT_TRUE(sameAs(config->find("hiDPI"), plat::Value(expected[i].hiDPI))) << what;
    EXPECT_TRUE(sameAs(config->find("modes"), plat::Value(expected[i].modes))) << what;
    EXPECT_TRUE(sameAs(config->find("wantPoints"), plat::Value(expected[i].wantPoints))) << what;
    EXPECT_TRUE(sameAs(config->find("wantHz"), plat::Value(expected[i].wantHz))) << what;
    const plat::Value* settle = results[i].find("settle");
    ASSERT_NE(settle, nullptr) << what;
    EXPECT_TRUE(sameAs(settle->find("modeApplied"), expected[i].modeApplied)) << what;
  }
  // Every display of the probe was destroyed again.
  EXPECT_TRUE(waitUntil([] { return pelioDisplays().empty(); }, 2.0));
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(5.0), 0);
}

TEST(ModesCommand, GivenCandidatesAreProbedInOrderAndABadOneOnlySaysSo) {
  AgentProcess a;
  startAgent(a);
  // A refresh rate of 0 is not a valid setting; the second candidate is a
  // plain 1280 x 800 display that takes its mode.
  plat::Value r = runCommand(a, "m", R"({"cmd":"modes","args":{"candidates":[
      {"modes":[[1512,945,0]]},
      {"hiDPI":0,"modes":[[1280,800,60]],"wantPixels":[1280,800],"wantPoints":[1280,800],"wantHz":60}]}})",
                             40.0);
  const plat::Array& results = arrayAt(r, "results");
  ASSERT_EQ(results.size(), 2u) << jsonOf(r) << a.agentLog();
  EXPECT_EQ(keysOf(results[0]), (std::vector<std::string>{"config", "error"})) << jsonOf(results[0]);
  EXPECT_EQ(*results[0].find("error"), plat::Value("init returned nil"));
  // The rejected key kept its default, as the configuration understood it.
  EXPECT_TRUE(sameAs(results[0].find("config")->find("modes"), plat::Array{plat::Array{1512.0, 945.0, 120.0}}));
  expectCreated(results[1], "the valid candidate");
  EXPECT_EQ(*results[1].find("settle")->find("modeApplied"), plat::Value(true)) << jsonOf(results[1]);
  EXPECT_TRUE(sameAs(results[1].find("config")->find("wantPixels"), plat::Array{1280, 800}));
  // The pause follows every candidate, the failed one too: 2 x 1.5 s at least.
  EXPECT_GE(r.find("elapsedS")->asNumber().value_or(0), 3.0);
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(5.0), 0);
}

TEST(ModesCommand, AnEmptyListAnswersAtOnceWithNoResults) {
  AgentProcess a;
  startAgent(a);
  plat::Value r = runCommand(a, "m", R"({"cmd":"modes","args":{"candidates":[]}})", 10.0);
  ASSERT_TRUE(r.isDict()) << a.agentLog();
  EXPECT_EQ(*r.find("results"), plat::Value(plat::Array{}));
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{"cmd", "elapsedS", "id", "results"}));
  // No display and no 1.5 s pause: well under the pause, with a second of
  // room for a loaded machine.
  EXPECT_LT(r.find("elapsedS")->asNumber().value_or(99), 1.0);
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(5.0), 0);
}

// A "candidates" that is not a list of dictionaries falls back to the
// built-in six. Creation is made to fail at once here, so that each case
// costs only the six pauses.
class ModesFallback : public testing::TestWithParam<const char*> {};

TEST_P(ModesFallback, UsesTheBuiltInCandidates) {
  online();  // opens the shared desktop, so the knob reaches the agent
  plat::knob::set("desk.vd.create", "nil");
  AgentProcess a;
  startAgent(a);
  plat::Value r = runCommand(a, "m", std::string(R"({"cmd":"modes","args":{"candidates":)") + GetParam() + "}}", 40.0);
  const plat::Array& results = arrayAt(r, "results");
  ASSERT_EQ(results.size(), 6u) << jsonOf(r) << a.agentLog();
  EXPECT_TRUE(sameAs(results[3].find("config")->find("hiDPI"), 0));
  EXPECT_TRUE(sameAs(results[5].find("config")->find("wantHz"), 240.0));
  for (const plat::Value& e : results) EXPECT_EQ(*e.find("error"), plat::Value("init returned nil"));
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(5.0), 0);
}

INSTANTIATE_TEST_SUITE_P(NotAListOfDictionaries, ModesFallback,
                         testing::Values("5", R"({"hiDPI":0})", R"([{"hiDPI":0}, 7])", "null"));

// ---- status -----------------------------------------------------------

TEST(StatusCommand, DescribesTheAgentAndEveryOnlineDisplayWithoutModes) {
  AgentProcess a;
  startAgent(a);
  std::vector<uint32_t> builtin = online();
  ASSERT_EQ(builtin.size(), 1u);
  ASSERT_TRUE(admin::setOnline(builtin[0], false));

  plat::Value none = runCommand(a, "s1", R"({"cmd":"status"})", 10.0);
  ASSERT_TRUE(none.isDict()) << a.agentLog();
  EXPECT_EQ(keysOf(none), (std::vector<std::string>{"build", "bundle", "bundleID", "cmd", "displays", "elapsedS", "id",
                                                     "os", "pid", "preflight", "signing", "soakActive", "soakFlag",
                                                     "uptimeS"}));
  EXPECT_EQ(*none.find("displays"), plat::Value(plat::Array{}));
  EXPECT_EQ(*none.find("pid"), plat::Value(static_cast<int64_t>(a.pid())));
  plat::sec::Bundle bundle = plat::sec::Bundle::containing(AgentProcess::program());
  EXPECT_EQ(*none.find("bundle"), plat::Value(bundle.path().string()));
  EXPECT_EQ(*none.find("bundleID"), plat::Value(bundle.identifier().value_or("?")));
  EXPECT_EQ(*none.find("os"), plat::Value(plat::rt::osVersionString()));
  EXPECT_EQ(*none.find("preflight"), plat::Value(true));
  EXPECT_TRUE(none.find("signing")->isDict());
  EXPECT_TRUE(std::regex_match(none.find("build")->asString() ? *none.find("build")->asString() : "",
                               std::regex("[0-9]{8}T[0-9]{6}Z-[0-9a-f]{7}")));
  EXPECT_EQ(*none.find("soakActive"), plat::Value(false));
  EXPECT_EQ(*none.find("soakFlag"), plat::Value(false));
  ASSERT_TRUE(none.find("uptimeS")->isInt());

  // A display of another program with a current mode: it is described, its
  // current mode kept and its mode list left out. The soak test runs now.
  uint32_t other = admin::addForeignVirtual(0x1234, 0x42, 9, std::nullopt, "Other");
  ASSERT_NE(other, 0u);
  ASSERT_TRUE(runCommand(a, "k", R"({"cmd":"soak-start"})", 10.0).isDict());
  // Whole seconds, truncated: after more than a second of life the uptime is at least 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  plat::Value one = runCommand(a, "s2", R"({"cmd":"status"})", 10.0);
  const plat::Array& displays = arrayAt(one, "displays");
  ASSERT_EQ(displays.size(), 1u) << jsonOf(one);
  EXPECT_EQ(*displays[0].find("id"), plat::Value(static_cast<int64_t>(other)));
  EXPECT_EQ(displays[0].find("modes"), nullptr);
  ASSERT_NE(displays[0].find("current"), nullptr) << jsonOf(displays[0]);
  EXPECT_EQ(*displays[0].find("current")->find("w"), plat::Value(1920));
  EXPECT_EQ(*displays[0].find("vendor"), plat::Value(0x1234));
  EXPECT_EQ(*one.find("soakActive"), plat::Value(true));
  EXPECT_EQ(*one.find("soakFlag"), plat::Value(true));
  EXPECT_GE(one.find("uptimeS")->asInt().value_or(-1), 1);
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(5.0), 0);
}

// ---- request-access ---------------------------------------------------

TEST(RequestAccessCommand, AsksThenTriesTheShareableContent) {
  struct Case {
    const char* what;
    bool permitted;
    const char* knob;        // "name=value", or none
    bool expectRequest;
    bool expectAfter;
    const char* content;  // a pattern for "shareableContent"
  } cases[] = {
      {"permitted", true, nullptr, true, true, R"(ok: 1 displays, [0-9]+ windows)"},
      {"denied", false, nullptr, false, false, R"(error: .*screen capture not permitted.*)"},
      // Someone clicks "Allow": the second preflight sees what the first did not.
      {"granted on request", false, "desk.permission.requestGrants=1", true, true, R"(ok: 1 displays, [0-9]+ windows)"},
      {"content fails", true, "cap.content=error:-3805:content broke", true, true,
       R"(error: Error Domain=\S+ Code=-3805 "content broke")"},
  };
  for (const auto& c : cases) {
    plat::desk::setCapturePermitted(c.permitted);
    std::string knob = c.knob != nullptr ? c.knob : "";
    std::string knobName = knob.substr(0, knob.find('='));
    if (!knob.empty()) plat::knob::set(knobName, knob.substr(knob.find('=') + 1));
    AgentProcess a;
    startAgent(a);
    plat::Value r = runCommand(a, "r", R"({"cmd":"request-access"})", 10.0);
    ASSERT_TRUE(r.isDict()) << c.what << "\n" << a.agentLog();
    EXPECT_EQ(keysOf(r), (std::vector<std::string>{"cmd", "elapsedS", "id", "preflightAfter", "preflightBefore",
                                                    "requestResult", "shareableContent"}))
        << c.what;
    EXPECT_EQ(*r.find("preflightBefore"), plat::Value(c.permitted)) << c.what;
    EXPECT_EQ(*r.find("requestResult"), plat::Value(c.expectRequest)) << c.what;
    EXPECT_EQ(*r.find("preflightAfter"), plat::Value(c.expectAfter)) << c.what;
    const std::string* content = r.find("shareableContent")->asString();
    ASSERT_NE(content, nullptr) << c.what;
    EXPECT_TRUE(std::regex_match(*content, std::regex(c.content))) << c.what << ": " << *content;
    a.signal(SIGTERM);
    EXPECT_EQ(a.waitExit(5.0), 0) << c.what;
    if (!knob.empty()) plat::knob::clear(knobName);
  }
}

// A capture framework that never answers costs the command its bounded
// wait, not the agent its command loop.
TEST(RequestAccessCommand, AContentQueryThatNeverAnswersIsReportedAfterItsBound) {
  online();
  plat::knob::set("cap.content", "hang");
  AgentProcess a;
  startAgent(a);
  plat::Value r = runCommand(a, "r", R"({"cmd":"request-access"})", 30.0);
  ASSERT_TRUE(r.isDict()) << a.agentLog();
  EXPECT_EQ(*r.find("shareableContent"), plat::Value("error: no answer"));
  EXPECT_EQ(*r.find("preflightAfter"), plat::Value(true));
  // The loop goes on.
  EXPECT_TRUE(runCommand(a, "s", R"({"cmd":"status"})", 10.0).isDict());
  admin::releaseKnob("cap.content");
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(5.0), 0);
}

// ---- the desktop across kills and signals -----------------------------

TEST(AgentDesktop, AfterAKillTheNextStartPutsTheSavedArrangementBack) {
  uint32_t external = addExternal();
  ASSERT_NE(external, 0u);
  const std::string saved = savedNow("s-crashed");
  AgentProcess a;
  startAgent(a);
  a.command("m.cmd.json", kLingeringModes);
  ASSERT_TRUE(waitUntil([] { return !pelioDisplays().empty(); }, 10.0)) << a.agentLog();
  // As a session would have: the file saved, a display moved; then the agent dies.
  writeSaved(a, saved);
  ASSERT_TRUE(admin::setOrigin(external, {2000, 300}));
  a.signal(SIGKILL);
  ASSERT_EQ(a.waitExit(5.0), -SIGKILL);
  // The window server removes a dead owner's display by itself.
  EXPECT_TRUE(waitUntil([] { return pelioDisplays().empty(); }, 5.0));
  EXPECT_EQ(originOf(external).x, 2000);

  AgentProcess b;
  fs::create_directories(b.support());
  fs::copy_file(a.support() / kArrangementFileName, b.support() / kArrangementFileName);
  startAgent(b);
  ASSERT_TRUE(b.waitForLog(" matches=", 5.0)) << b.agentLog();
  std::string log = b.agentLog();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(display arrangement from session s-crashed )"
                                                R"(\(saved 2026-01-01T00:00:00.000Z\) restored after an unclean end: )"
                                                R"(\{.*"changed":true.*\} matches=true)")))
      << log;
  EXPECT_EQ(originOf(external).x, 1512);
  EXPECT_EQ(originOf(external).y, 0);
  EXPECT_FALSE(fs::exists(b.support() / kArrangementFileName));
  b.signal(SIGTERM);
  ASSERT_EQ(b.waitExit(5.0), 0);
  std::string events = b.eventLog();
  EXPECT_EQ(countOf(events, R"("kind":"display-restored-after-crash")"), 1) << events;
  EXPECT_NE(events.find(R"("matches":true)"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("session":"s-crashed")"), std::string::npos) << events;
}

TEST(AgentDesktop, ASignalPutsTheSavedArrangementBackAndKeepsTheFile) {
  uint32_t external = addExternal();
  ASSERT_NE(external, 0u);
  const std::string saved = savedNow("s-live");
  AgentProcess a;
  startAgent(a);
  // Past the start's own restoration: the first command has been answered.
  ASSERT_TRUE(runCommand(a, "x", R"({"cmd":"nonsense"})", 10.0).isDict());
  writeSaved(a, saved);
  ASSERT_TRUE(admin::setOrigin(external, {-1920, 200}));
  a.signal(SIGTERM);
  ASSERT_EQ(a.waitExit(5.0), 0) << a.stdErr();
  // The log file may miss lines written just before an exit; stderr has all.
  std::string err = a.stdErr();
  EXPECT_TRUE(
      std::regex_search(err, std::regex(R"(shutdown display restoration: \{.*"changed":true.*\} matches=true)")))
      << err;
  EXPECT_EQ(originOf(external).x, 1512);
  EXPECT_EQ(originOf(external).y, 0);
  EXPECT_EQ(readFile(a.support() / kArrangementFileName), saved);
}

TEST(AgentDesktop, ASupportDirectoryOthersControlIsNotTrustedWithTheArrangement) {
  uint32_t external = addExternal();
  ASSERT_NE(external, 0u);
  AgentProcess a;
  fs::path elsewhere = a.root() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / kArrangementFileName) << savedNow("s-planted");
  fs::create_directory_symlink(elsewhere, a.support());
  ASSERT_TRUE(admin::setOrigin(external, {2000, 300}));
  startAgent(a);
  ASSERT_TRUE(runCommand(a, "x", R"({"cmd":"nonsense"})", 10.0).isDict());
  a.signal(SIGTERM);
  ASSERT_EQ(a.waitExit(5.0), 0);
  std::string err = a.stdErr();
  EXPECT_NE(err.find(" is a symbolic link; the soak flag file and the saved display arrangement are not used"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("restored after an unclean end"), std::string::npos) << err;
  EXPECT_EQ(err.find("shutdown display restoration"), std::string::npos) << err;
  EXPECT_EQ(originOf(external).x, 2000);
  EXPECT_TRUE(fs::exists(elsewhere / kArrangementFileName));
}

// A signal while the modes command holds a display: the command sees the
// agent stopping and writes its result, or the 1.5 s shutdown deadline ends
// it; either way the display goes with the process, promptly.
TEST(AgentDesktop, ASignalDuringModesEndsPromptlyAndTakesTheDisplayAlong) {
  AgentProcess a;
  startAgent(a);
  a.command("m.cmd.json", kLingeringModes);
  ASSERT_TRUE(waitUntil([] { return !pelioDisplays().empty(); }, 10.0)) << a.agentLog();
  auto sent = Clock::now();
  a.signal(SIGTERM);
  std::optional<int> status = a.waitExit(5.0);
  double took = std::chrono::duration<double>(Clock::now() - sent).count();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(*status == 0 || *status == 70) << *status;
  if (*status == 0) {
    EXPECT_TRUE(fs::exists(a.ctl() / "m.result.json"));
  }
  // 1.5 s of deadline and the exit's own 0.9 s bound, with room for a loaded machine.
  EXPECT_LT(took, 3.5);
  EXPECT_TRUE(waitUntil([] { return pelioDisplays().empty(); }, 1.0));
}

// A command stuck while its display lives (settling's mode change hangs in
// the window server): the shutdown deadline's exit destroys that display
// itself rather than leaving it to the death of the process.
TEST(AgentDesktop, AWatchdogExitRetiresTheLiveDisplay) {
  online();
  plat::knob::set("desk.vd.initialMode", "none");
  plat::knob::set("desk.cfg.complete", "hang");
  AgentProcess a;
  startAgent(a);
  a.command("m.cmd.json", R"({"cmd":"modes","args":{"candidates":[{}]}})");
  std::vector<uint32_t> live;
  ASSERT_TRUE(waitUntil([&] { return !(live = pelioDisplays()).empty(); }, 10.0)) << a.agentLog();
  // Settling is inside the hung transaction by now; give it a moment to get there.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(5.0), 70);
  admin::releaseKnob("desk.cfg.complete");
  std::string err = a.stdErr();
  EXPECT_NE(err.find("WATCHDOG: agent signal shutdown"), std::string::npos) << err;
  EXPECT_NE(err.find("virtual display " + std::to_string(live[0]) + " released after "), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(a.ctl() / "m.result.json"));
}

}  // namespace
}  // namespace pelio::test
