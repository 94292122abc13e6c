/*
 * Starts the agent on the case's own desktop, sends it commands as files and reads back the result
 * files it writes. SetUp opens the desktop before it starts the agent, then waits for the agent's
 * start line. runCommandFile makes one round trip through the control directory, and
 * expectLeftClean looks at the desktop and then makes a round trip of its own with a status
 * command. TearDown searches the output of the agent and the motion helpers for sanitizer reports.
 * Waits are multiplied by slow(), so callers give bounds for a plain build.
 */
#include "tests/diagnostics/support/diagnostic_e2e.h"

#include <iostream>

#include "agent/json_output.h"
#include "display/virtual_display.h"
#include "peers/motion/motion_helper.h"
#include "platform/core/knob.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/window.h"
#include "platform/json/json_parser.h"
#include "tests/support/files.h"
#include "tests/support/test_time.h"

namespace pelio::test {

namespace fs = std::filesystem;

double slow() {
#ifdef PELIO_DIAGNOSTIC_E2E_TSAN
  return 3;
#else
  return 1;
#endif
}

// The sizes have to agree: 800 × 500 points at two pixels per point make 1600 × 1000 pixels, which
// is both the largest and the wanted size here.
plat::Dict hiDPIDisplay() {
  auto pair = [](int64_t a, int64_t b) { return plat::Value(plat::Array{plat::Value(a), plat::Value(b)}); };
  return {{"hiDPI", int64_t{1}},
          {"modes", plat::Array{plat::Array{800.0, 500.0, 120.0}}},
          {"maxPixels", pair(1600, 1000)},
          {"wantPixels", pair(1600, 1000)},
          {"wantPoints", pair(800, 500)},
          {"wantHz", 120.0}};
}

std::vector<std::string> keysOf(const plat::Value& v) {
  std::vector<std::string> keys;
  if (const plat::Dict* d = v.asDict())
    for (const auto& [k, value] : *d) keys.push_back(k);
  return keys;
}

// The result refers into `v`, or to one shared null when the key is absent, so it must not outlive
// `v`.
const plat::Value& at(const plat::Value& v, std::string_view key) {
  static const plat::Value kNull;
  const plat::Value* found = v.find(key);
  return found ? *found : kNull;
}

void expectNoSanitizerReport(const std::string& who, const std::string& text) {
  static constexpr const char* kReports[] = {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                                             "ERROR: LeakSanitizer", "runtime error:"};
  for (const char* report : kReports)
    EXPECT_EQ(text.find(report), std::string::npos) << who << " reported \"" << report << "\"";
}

void DiagnosticE2ETest::SetUp() {
  // Opened first, so the knobs set here reach the agent and its helper.
  ASSERT_FALSE(plat::desk::openDesktop());
  ASSERT_TRUE(agent_.start());
  ASSERT_TRUE(agent_.waitForLog("agent start build=", 10 * slow())) << agent_.stdErr();
}

void DiagnosticE2ETest::TearDown() {
  plat::knob::clearAll();
  expectNoSanitizerReport("the agent", agent_.stdErr());
  std::error_code ec;
  // With an error_code the iterator comes out empty when there is no results directory, so a case
  // that ran no command passes here instead of throwing.
  for (const auto& run : fs::directory_iterator(agent_.tmp() / "results", ec))
    expectNoSanitizerReport("the motion helper of " + run.path().filename().string(),
                            readFile(run.path() / "motion.log"));
  // Comes last, so a sanitizer report found above counts as a failure too and brings out the
  // agent's log.
  if (HasFailure()) std::cerr << "---- agent log ----\n" << agent_.agentLog();
}

plat::Value DiagnosticE2ETest::runCommandFile(const std::string& cmd, const plat::Dict& args, const std::string& id,
                                              double seconds) {
  const plat::Dict command{{"cmd", cmd}, {"id", id}, {"args", args}};
  agent_.command(id + ".cmd.json", jsonString(plat::Value(command)));
  const fs::path file = agent_.ctl() / (id + ".result.json");
  // A result that never came and one that does not parse both give null, so callers check for a
  // dictionary before they read keys.
  if (!agent_.waitForFile(file, seconds * slow())) return plat::Value();
  auto parsed = plat::json::parse(readFile(file));
  return parsed ? *parsed.value : plat::Value();
}

fs::path DiagnosticE2ETest::resultsDir(const std::string& id) const { return agent_.tmp() / "results" / id; }

namespace {

bool pelioDisplayOnline() {
  for (uint32_t id : plat::desk::onlineDisplays(32).ids)
    if (plat::desk::vendorNumber(id) == kPelioVendor && plat::desk::modelNumber(id) == kPelioProduct) return true;
  return false;
}

bool helperWindowShown() {
  for (const auto& w : plat::desk::windows(false))
    if (w.ownerName == peers::kMotionOwnerName) return true;
  return false;
}

}  // namespace

void DiagnosticE2ETest::expectLeftClean() {
  // The window server removes a released display after a short delay.
  EXPECT_TRUE(eventually([] { return !pelioDisplayOnline(); }, 3 * slow())) << "a virtual display was left on line";
  EXPECT_FALSE(helperWindowShown()) << "the helper was left running";
  // Ids are never reused: a claimed file of the same name stays in place.
  const std::string id = "after" + std::to_string(++statusChecks_);
  // The counter gives after1, then after2, so one case may call this more than once.
  agent_.command(id + ".cmd.json", R"({"cmd":"status","id":")" + id + R"("})");
  ASSERT_TRUE(agent_.waitForFile(agent_.ctl() / (id + ".result.json"), 10 * slow())) << "the agent stopped answering";
  // A wait of zero only asks: no exit status means the agent is still running after its answer.
  EXPECT_EQ(agent_.waitExit(0), std::nullopt);
}

}  // namespace pelio::test
