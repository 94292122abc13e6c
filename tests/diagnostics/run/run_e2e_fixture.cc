#include "tests/diagnostics/run/run_e2e_fixture.h"

#include <iostream>
#include <sstream>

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
#ifdef PELIO_RUN_E2E_TSAN
  return 3;
#else
  return 1;
#endif
}

plat::Dict hiDPIDisplay() {
  auto pair = [](int64_t a, int64_t b) { return plat::Value(plat::Array{plat::Value(a), plat::Value(b)}); };
  return {{"hiDPI", int64_t{1}},
          {"modes", plat::Array{plat::Array{800.0, 500.0, 120.0}}},
          {"maxPixels", pair(1600, 1000)},
          {"wantPixels", pair(1600, 1000)},
          {"wantPoints", pair(800, 500)},
          {"wantHz", 120.0}};
}

plat::Dict shortPhases() {
  return {{"warmupSeconds", 0.3}, {"motionSeconds", 1.0}, {"settleSeconds", 0.2}, {"idleSeconds", 0.3}};
}

std::vector<FrameRow> parseFrames(const std::string& csv) {
  std::vector<FrameRow> rows;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::string field;
    std::istringstream fields(line);
    while (std::getline(fields, field, ',')) f.push_back(field);
    if (!line.empty() && line.back() == ',') f.push_back("");
    EXPECT_EQ(f.size(), 16u) << line;
    if (f.size() != 16) break;
    auto i64 = [&](int n) { return std::stoll(f[n]); };
    auto u64 = [&](int n) { return std::stoull(f[n]); };
    rows.push_back({i64(0), i64(1), i64(2), u64(3), u64(4), u64(5), u64(6), u64(7), u64(8), i64(9), i64(10), i64(11),
                    i64(12), i64(13), f[14], f[15]});
  }
  return rows;
}

std::vector<std::string> keysOf(const plat::Value& v) {
  std::vector<std::string> keys;
  if (const plat::Dict* d = v.asDict())
    for (const auto& [k, value] : *d) keys.push_back(k);
  return keys;
}

const plat::Value& at(const plat::Value& v, std::string_view key) {
  static const plat::Value kNull;
  const plat::Value* found = v.find(key);
  return found ? *found : kNull;
}

void RunE2ETest::SetUp() {
  // Opened first, so the knobs set here reach the agent and its helper.
  ASSERT_FALSE(plat::desk::openDesktop());
  ASSERT_TRUE(agent_.start());
  ASSERT_TRUE(agent_.waitForLog("agent start build=", 10 * slow())) << agent_.stdErr();
}

void RunE2ETest::TearDown() {
  plat::knob::clearAll();
  if (HasFailure()) std::cerr << "---- agent log ----\n" << agent_.agentLog();
}

plat::Value RunE2ETest::runCommand(plat::Dict args, const std::string& id) {
  for (const auto& [k, v] : shortPhases())
    if (!args.contains(k)) args[k] = v;
  if (!args.contains("vd")) args["vd"] = hiDPIDisplay();
  return runExactly(args, id);
}

plat::Value RunE2ETest::runExactly(const plat::Dict& args, const std::string& id) {
  const plat::Dict command{{"cmd", "run"}, {"id", id}, {"args", args}};
  agent_.command(id + ".cmd.json", jsonString(plat::Value(command)));
  const fs::path file = agent_.ctl() / (id + ".result.json");
  if (!agent_.waitForFile(file, 60 * slow())) return plat::Value();
  auto parsed = plat::json::parse(readFile(file));
  return parsed ? *parsed.value : plat::Value();
}

fs::path RunE2ETest::resultsDir(const std::string& id) const { return agent_.tmp() / "results" / id; }

std::vector<FrameRow> RunE2ETest::frames(const std::string& id) const {
  return parseFrames(readFile(resultsDir(id) / "frames.csv"));
}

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

void RunE2ETest::expectLeftClean() {
  // The window server removes a released display after a short delay.
  EXPECT_TRUE(eventually([] { return !pelioDisplayOnline(); }, 3 * slow())) << "a virtual display was left on line";
  EXPECT_FALSE(helperWindowShown()) << "the helper was left running";
  const std::string id = "after" + std::to_string(++statusChecks_);
  agent_.command(id + ".cmd.json", R"({"cmd":"status","id":")" + id + R"("})");
  ASSERT_TRUE(agent_.waitForFile(agent_.ctl() / (id + ".result.json"), 10 * slow())) << "the agent stopped answering";
  EXPECT_EQ(agent_.waitExit(0), std::nullopt);
}

}  // namespace pelio::test
