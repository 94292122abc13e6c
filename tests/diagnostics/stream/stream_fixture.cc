#include "tests/diagnostics/stream/stream_fixture.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "agent/json_output.h"
#include "platform/core/knob.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/displays.h"
#include "platform/json/json_parser.h"
#include "tests/support/files.h"
#include "tests/support/test_time.h"

namespace pelio::test {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kVendor = 0x5045;
constexpr uint32_t kProduct = 0x5350;

bool pelioDisplayOnLine() {
  for (uint32_t id : plat::desk::onlineDisplays(32).ids)
    if (plat::desk::vendorNumber(id) == kVendor && plat::desk::modelNumber(id) == kProduct) return true;
  return false;
}

// Children of `parent` whose command name begins with the helper's (the
// kernel keeps 15 characters of it).
int helperChildren(pid_t parent) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && comm.rfind("PelioSpikeMoti", 0) == 0 && state != 'Z') ++n;
  }
  return n;
}

const plat::Array kNoArray;

// What a sanitizer build's children print when they find a fault; they do
// not all end the child (a thread-checker report does not).
constexpr const char* kSanitizerReports[] = {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                                             "ERROR: LeakSanitizer", "runtime error:"};

void expectNoSanitizerReport(const std::string& who, const std::string& text) {
  for (const char* report : kSanitizerReports)
    EXPECT_EQ(text.find(report), std::string::npos) << who << " reported \"" << report << "\"";
}

}  // namespace

double streamSlowFactor() {
#ifdef PELIO_STREAM_E2E_TSAN
  return 3.0;
#else
  return 1.0;
#endif
}

plat::Dict shortRun() {
  plat::Dict vd{{"modes", plat::Array{plat::Array{800.0, 500.0, 120.0}}},
                {"maxPixels", plat::Array{int64_t{1600}, int64_t{1000}}},
                {"wantPixels", plat::Array{int64_t{1600}, int64_t{1000}}},
                {"wantPoints", plat::Array{int64_t{800}, int64_t{500}}},
                {"wantHz", 120.0}};
  return {{"vd", std::move(vd)},
          {"warmupSeconds", 0.5},
          {"motionSeconds", 2.0},
          {"settleSeconds", 0.5},
          {"idleSeconds", 0.5},
          {"bitrateMbps", 10.0}};
}

std::string textAt(const plat::Value& v, std::string_view key) {
  const plat::Value* f = v.find(key);
  return f && f->asString() ? *f->asString() : std::string();
}

int64_t intAt(const plat::Value& v, std::string_view key) {
  const plat::Value* f = v.find(key);
  return f && f->asInt() ? *f->asInt() : -1;
}

const plat::Array& arrayAt(const plat::Value& v, std::string_view key) {
  const plat::Value* f = v.find(key);
  return f && f->asArray() ? *f->asArray() : kNoArray;
}

std::vector<std::string> keysOfValue(const plat::Value& v) {
  std::vector<std::string> keys;
  if (const plat::Dict* d = v.asDict())
    for (const auto& [k, _] : *d) keys.push_back(k);
  return keys;
}

bool guardEnabled(const plat::Value& result) {
  const plat::Value* p = result.find("pipeline");
  const plat::Value* g = p ? p->find("halfRateGuard") : nullptr;
  const plat::Value* on = g ? g->find("enabled") : nullptr;
  return on && on->asBool() == true;
}

std::vector<plat::Value> jsonLines(const fs::path& file) {
  std::vector<plat::Value> out;
  std::istringstream lines(readFile(file));
  for (std::string line; std::getline(lines, line);) {
    auto parsed = plat::json::parse(line);
    if (parsed) out.push_back(*parsed.value);
  }
  return out;
}

std::vector<std::string> eventKinds(const plat::Value& result) {
  std::vector<std::string> kinds;
  for (const plat::Value& e : arrayAt(result, "monitorEvents")) kinds.push_back(textAt(e, "event"));
  return kinds;
}

void StreamE2ETest::SetUp() {
  ASSERT_FALSE(plat::desk::openDesktop().has_value());
  plat::knob::clearAll();
  ASSERT_TRUE(agent_.start());
  ASSERT_TRUE(agent_.waitForLog("agent start build=", wait(10))) << agent_.stdErr();
}

void StreamE2ETest::TearDown() {
  plat::knob::clearAll();
  expectNoSanitizerReport("the agent", agent_.stdErr());
  if (sender_) expectNoSanitizerReport("the sender", sender_->stdErr());
  std::error_code ec;
  if (fs::exists(agent_.tmp() / "results", ec))
    for (const auto& run : fs::directory_iterator(agent_.tmp() / "results", ec))
      expectNoSanitizerReport("the motion helper", readFile(run.path() / "motion.log"));
  if (::testing::Test::HasFailure()) {
    std::cerr << "---- agent log ----\n" << agent_.agentLog();
    if (sender_) std::cerr << "---- sender stderr ----\n" << sender_->stdErr() << "\n";
  }
}

void StreamE2ETest::startSender(std::vector<std::string> extra, std::vector<std::string> cues) {
  sender_ = std::make_unique<SenderProcess>(SenderSetup{.cues = std::move(cues), .seconds = wait(60), .extra = std::move(extra)});
  ASSERT_TRUE(sender_->spawned()) << "the sender did not start";
  ASSERT_TRUE(sender_->waitListening(wait(10))) << sender_->stdErr();
}

void StreamE2ETest::runStream(plat::Dict args, const std::string& id) {
  if (!args.contains("sock") && sender_) args["sock"] = plat::Value(sender_->socketPath());
  const plat::Dict command{{"cmd", plat::Value("stream")}, {"id", plat::Value(id)}, {"args", plat::Value(args)}};
  agent_.command(id + ".cmd.json", jsonString(plat::Value(command)));
}

plat::Value StreamE2ETest::result(const std::string& id, double seconds) const {
  const fs::path file = agent_.ctl() / (id + ".result.json");
  if (!agent_.waitForFile(file, wait(seconds))) return plat::Value();
  auto parsed = plat::json::parse(readFile(file));
  return parsed ? *parsed.value : plat::Value();
}

plat::Value StreamE2ETest::senderSummary(double seconds) {
  if (!sender_) return plat::Value();
  auto s = sender_->summary(wait(seconds));
  EXPECT_TRUE(s) << "no summary from the sender; its errors: " << sender_->stdErr();
  return s.value_or(plat::Value());
}

fs::path StreamE2ETest::runDir(const std::string& id) const { return agent_.tmp() / "results" / id; }

void StreamE2ETest::expectNothingLeft() {
  // The window server takes a released display off line after a short delay.
  EXPECT_TRUE(eventually([] { return !pelioDisplayOnLine(); }, wait(3))) << "a virtual display was left on line";
  EXPECT_EQ(helperChildren(agent_.pid()), 0) << "the motion helper was left running";
  agent_.command("status-after.cmd.json", R"({"cmd":"status","id":"status-after"})");
  const plat::Value r = result("status-after", 10);
  ASSERT_TRUE(r.isDict()) << "the agent did not answer a status command after the run";
  EXPECT_EQ(r.find("error"), nullptr) << jsonString(r);
  std::error_code ec;
  fs::remove(agent_.ctl() / "status-after.result.json", ec);
}

}  // namespace pelio::test
