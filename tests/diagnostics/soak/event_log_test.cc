/*
 * Checks the soak test's event log through its file: each test makes a Soak, emits events or
 * starts and stops it, and reads soak.log back as lines of JSON. The fixture passes a fresh logs
 * directory on the command line, which has to be set before a Soak is made. Reading goes through a
 * drain, so lines still on their way to the file are counted. The tests cover the form of a line,
 * the start and stop rules, writes from several threads, reopening, and a log that cannot be
 * created.
 */
#include "diagnostics/soak.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/build_id.h"
#include "agent/command_line.h"
#include "agent/paths.h"
#include "platform/json/json_parser.h"
#include "tests/support/test_env.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

// A closing newline adds no empty entry, and a missing file gives an empty list.
std::vector<std::string> lines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// "2026-03-01T09:15:42.123Z"
bool isIsoTime(const std::string& t) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (t.size() != shape.size()) return false;
  // The cast to unsigned char matters because isdigit is undefined for negative values.
  for (size_t i = 0; i < t.size(); ++i)
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
  return true;
}

class SoakTest : public testing::Test {
 protected:
  void SetUp() override {
    // Neither "new" nor "logs" exists yet, so making a Soak has to create both levels.
    logs_ = pelio::test::makeTempDir("soak") / "new/logs";
    setCommandLine({"soak_test", "--logs", logs_.string()});
  }
  std::vector<std::string> events(const Soak& s) {
    EXPECT_TRUE(s.eventLog().drain(2.0));
    return lines(logs_ / "soak.log");
  }
  fs::path logs_;
};

TEST_F(SoakTest, MakingOneOpensTheEventLogAndStartsNothing) {
  Soak soak;
  EXPECT_TRUE(fs::exists(logs_ / "soak.log"));
  EXPECT_FALSE(soak.active());
  EXPECT_TRUE(events(soak).empty());
}

TEST_F(SoakTest, EmitSetsItsOwnKeysLastAndEscapesSlashes) {
  Soak soak;
  soak.emit("stream-started");
  // The caller's kind, ts and pid must lose to the log's own values, so "mine" may appear nowhere
  // in the line.
  soak.emit("stream-start-failed", {{"error", "a/b"}, {"kind", "mine"}, {"ts", "mine"}, {"pid", -1}});
  auto got = events(soak);
  ASSERT_EQ(got.size(), 2u);
  std::string pid = std::to_string(::getpid());
  // The keys come out in alphabetical order: kind, pid, ts, with error before kind in the second
  // event.
  std::string head = R"({"kind":"stream-started","pid":)" + pid + R"(,"ts":")";
  ASSERT_EQ(got[0].rfind(head, 0), 0u) << got[0];
  // A time such as 2026-03-01T09:15:42.123Z has 24 characters; after them only the closing quote
  // and brace may follow.
  EXPECT_TRUE(isIsoTime(got[0].substr(head.size(), 24))) << got[0];
  EXPECT_EQ(got[0].substr(head.size() + 24), "\"}") << got[0];
  EXPECT_NE(got[1].find(R"({"error":"a\/b","kind":"stream-start-failed","pid":)" + pid + ","), std::string::npos)
      << got[1];
  EXPECT_EQ(got[1].find("mine"), std::string::npos);
}

TEST_F(SoakTest, StartOnceStopAlways) {
  Soak soak;
  // Stopping a soak that never started still writes a line, which becomes got[0] below.
  soak.stop("command");
  EXPECT_FALSE(soak.active());
  soak.start();
  EXPECT_TRUE(soak.active());
  soak.start();
  soak.stop("test r1");
  EXPECT_FALSE(soak.active());
  // The one stream start's own line ("stream-started", or "stream-start-failed"
  // when the stop came first) is the soak stream's business, not this rule's.
  std::vector<std::string> got;
  int streamLines = 0;
  for (const std::string& l : events(soak)) {
    if (l.find(R"("kind":"stream-start)") != std::string::npos) {
      ++streamLines;
      continue;
    }
    got.push_back(l);
  }
  EXPECT_LE(streamLines, 1);
  // The three lines are the early stop, one start and the last stop; the second start call adds
  // none.
  ASSERT_EQ(got.size(), 3u);
  auto start = plat::json::parse(got[1]).value.value_or(plat::Value());
  EXPECT_EQ(*start.find("kind"), plat::Value("soak-start"));
  EXPECT_EQ(*start.find("build"), plat::Value(buildID()));
  EXPECT_TRUE(start.find("preflight")->isBool());
  EXPECT_NE(got[0].find(R"("reason":"command")"), std::string::npos);
  EXPECT_NE(got[2].find(R"("reason":"test r1")"), std::string::npos);
}

TEST_F(SoakTest, EventsFromManyThreadsAreWholeLines) {
  Soak soak;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&soak, t] {
      for (int i = 0; i < 200; ++i) soak.emit("minute", {{"thread", t}, {"i", i}});
    });
  // All threads are joined before the drain, so all 6 * 200 = 1200 lines have been emitted by
  // then.
  for (auto& t : threads) t.join();
  auto got = events(soak);
  ASSERT_EQ(got.size(), 1200u);
  // Two writes mixed into one line would not parse. The order between threads is not checked.
  for (const auto& l : got) ASSERT_TRUE(plat::json::parse(l)) << l;
}

// The log is only ever appended to: a later Soak (the agent started
// again) keeps the lines already there.
TEST_F(SoakTest, AnExistingLogKeepsItsLines) {
  {
    // The inner scope ends the first Soak, so the second one opens a file that already holds a
    // line.
    Soak first;
    first.emit("stream-started");
    EXPECT_TRUE(first.eventLog().drain(2.0));
  }
  Soak second;
  second.emit("soak-stop", {{"reason", "command"}});
  auto got = events(second);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(R"("kind":"stream-started")"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find(R"("reason":"command")"), std::string::npos) << got[1];
}

// A logs directory that cannot be made: the test runs as usual and nothing
// is logged.
TEST_F(SoakTest, WithoutAWritableLogEverythingRunsAndNothingIsLogged) {
  // A regular file stands where a parent directory is needed, so creating "logs" below it fails
  // whatever the user's permissions.
  const fs::path blocker = logs_.parent_path() / "file";
  fs::create_directories(blocker.parent_path());
  std::ofstream(blocker) << "x";
  setCommandLine({"soak_test", "--logs", (blocker / "logs").string()});
  Soak soak;
  soak.emit("stream-started");
  soak.start();
  EXPECT_TRUE(soak.active());
  soak.stop("command");
  EXPECT_FALSE(soak.active());
  // The result is ignored, unlike in events(), because there is no log file to wait for.
  soak.eventLog().drain(2.0);
  EXPECT_FALSE(fs::exists(blocker / "logs"));
}

}  // namespace
}  // namespace pelio
