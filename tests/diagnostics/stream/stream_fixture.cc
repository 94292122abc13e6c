/*
 * Drives a stream run from outside the agent: it writes a command file, waits for the result file
 * and reads JSON values out of it. The sender, when a case wants one, has to be started before the
 * run, because its socket path is filled into the command at that moment. Waits are stretched by
 * the machine's slowdown factor. The checks at the end look for helper processes still under the
 * agent and for sanitizer reports in the sender's error output.
 */
#include "tests/diagnostics/stream/stream_fixture.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "agent/json_output.h"
#include "platform/json/json_parser.h"
#include "tests/support/files.h"

namespace pelio::test {

namespace fs = std::filesystem;

namespace {

// Children of `parent` whose command name begins with the helper's (the
// kernel keeps 15 characters of it), zombies aside.
int helperChildren(pid_t parent) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // Entries that are not processes have no such file, and a process may end during the walk;
    // both are skipped.
    if (!std::getline(in, stat)) continue;
    // A command name may itself contain spaces or parentheses, so it ends at the last ')' of the
    // line, not the first.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    // Skipping ") " leaves the state letter and then the parent's pid as the next two fields.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && comm.rfind("PelioSpikeMoti", 0) == 0 && state != 'Z') ++n;
  }
  return n;
}

// arrayAt returns a reference, so its empty answer has to outlive the call.
const plat::Array kNoArray;

}  // namespace

plat::Dict shortRun() {
  return {{"vd", hiDPIDisplay()}, {"warmupSeconds", 0.5}, {"motionSeconds", 2.0}, {"settleSeconds", 0.5},
          {"idleSeconds", 0.5},   {"bitrateMbps", 10.0}};
}

std::string textAt(const plat::Value& v, std::string_view key) {
  const plat::Value& f = at(v, key);
  return f.asString() ? *f.asString() : std::string();
}

int64_t intAt(const plat::Value& v, std::string_view key) { return at(v, key).asInt().value_or(-1); }

const plat::Array& arrayAt(const plat::Value& v, std::string_view key) {
  const plat::Array* a = at(v, key).asArray();
  return a ? *a : kNoArray;
}

bool guardEnabled(const plat::Value& result) {
  // An absent or non-boolean value is not equal to true and so reads as off.
  return at(at(at(result, "pipeline"), "halfRateGuard"), "enabled").asBool() == true;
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
  // An event without a name still adds an empty text, which keeps positions in step with
  // "monitorEvents".
  for (const plat::Value& e : arrayAt(result, "monitorEvents")) kinds.push_back(textAt(e, "event"));
  return kinds;
}

void StreamE2ETest::TearDown() {
  if (sender_) {
    // Checked before the dump below, so that a report found here also gets the sender's output
    // printed.
    expectNoSanitizerReport("the sender", sender_->stdErr());
    if (HasFailure()) std::cerr << "---- sender stderr ----\n" << sender_->stdErr() << "\n";
  }
  DiagnosticE2ETest::TearDown();
}

void StreamE2ETest::startSender(std::vector<std::string> extra, std::vector<std::string> cues) {
  sender_ = std::make_unique<SenderProcess>(
      SenderSetup{.cues = std::move(cues), .seconds = wait(60), .extra = std::move(extra)});
  // A fatal failure returns from this function only; the calling test goes on unless it checks for
  // it.
  ASSERT_TRUE(sender_->spawned()) << "the sender did not start";
  ASSERT_TRUE(sender_->waitListening(wait(10))) << sender_->stdErr();
}

void StreamE2ETest::runStream(plat::Dict args, const std::string& id) {
  // A "sock" given by the case wins, which lets it name a socket nobody listens on.
  if (!args.contains("sock") && sender_) args["sock"] = plat::Value(sender_->socketPath());
  const plat::Dict command{{"cmd", plat::Value("stream")}, {"id", plat::Value(id)}, {"args", plat::Value(args)}};
  agent_.command(id + ".cmd.json", jsonString(plat::Value(command)));
}

plat::Value StreamE2ETest::result(const std::string& id, double seconds) const {
  const fs::path file = agent_.ctl() / (id + ".result.json");
  // A timeout and an unreadable file both give null, so callers check isDict first.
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

void StreamE2ETest::expectNothingLeft() {
  expectLeftClean();
  // Helpers are found by their parent's pid, so this has to run while the agent is still alive.
  EXPECT_EQ(helperChildren(agent_.pid()), 0) << "the motion helper was left running";
}

}  // namespace pelio::test
