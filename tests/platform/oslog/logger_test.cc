#include "platform/oslog/logger.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/test_env.h"

namespace plat::oslog {
namespace {

TEST(OsLog, FormatsValuesInFullAndRecordsLevelAndCategory) {
  CaptureSink sink;
  Logger log("org.pelio.test", "feed");
  uint8_t type = 17;
  uint16_t port = 48920;
  log.error("unknown message type %hhu", type);
  log.info("host not reachable on 127.0.0.1:%hu: %s; retrying every second", port,
           "Connection refused");
  long length = 16777217;
  log.error("bad message length %ld: closing", length);

  auto entries = sink.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].text, "unknown message type 17");
  EXPECT_EQ(entries[0].level, Level::error);
  EXPECT_EQ(entries[0].category, "feed");
  EXPECT_EQ(entries[0].subsystem, "org.pelio.test");
  EXPECT_EQ(entries[1].text,
            "host not reachable on 127.0.0.1:48920: Connection refused; retrying every second");
  EXPECT_EQ(entries[1].level, Level::info);
  EXPECT_EQ(entries[2].text, "bad message length 16777217: closing");
  EXPECT_EQ(sink.count("unknown message type 17"), 1u);
  EXPECT_EQ(sink.countContaining("127.0.0.1"), 1u);
}

TEST(OsLog, LongTextsAreNotCut) {
  CaptureSink sink;
  std::string big(5000, 'x');
  Logger("s", "c").info("%s!", big.c_str());
  ASSERT_EQ(sink.entries().size(), 1u);
  EXPECT_EQ(sink.entries()[0].text, big + "!");
}

TEST(OsLog, NestedSinksSeeOnlyTheirOwnLife) {
  Logger log("s", "c");
  CaptureSink outer;
  log.info("one");
  {
    CaptureSink inner;
    log.info("two");
    EXPECT_EQ(inner.entries().size(), 1u);
  }
  log.info("three");
  EXPECT_EQ(outer.entries().size(), 3u);
  outer.clear();
  EXPECT_TRUE(outer.entries().empty());
}

// PLAT_LOG_FILE is read on the first entry of the process, so this test sets
// it before anything logs (each test case runs in its own process).
TEST(OsLog, FileGetsWholeLinesFromManyThreads) {
  auto dir = pelio::test::makeTempDir("oslog");
  auto path = dir / "log.txt";
  ::setenv("PLAT_LOG_FILE", path.c_str(), 1);
  Logger log("org.pelio.test", "engine");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.info("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  log.error("last");

  std::ifstream in(path);
  std::string line;
  std::regex shape(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z org\.pelio\.test\[engine\] (info: thread \d line \d+|error: last))");
  int lines = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    ++lines;
  }
  EXPECT_EQ(lines, 801);
}

// A reader that stops reading standard error (a full pipe) must not stall
// the thread that logs: lines that do not fit are dropped and counted, the
// count is reported once the pipe drains, and the log file keeps them all.
// Run in a child, so a logger that blocks is caught by a deadline instead of
// hanging the test.
TEST(OsLog, FullStandardErrorPipeNeverBlocksTheCaller) {
  std::string path = ::testing::TempDir() + "oslog-full-pipe.log";
  std::remove(path.c_str());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int p[2];
    if (::pipe(p) != 0 || ::dup2(p[1], STDERR_FILENO) < 0) _exit(10);
    ::setenv("PLAT_LOG_FILE", path.c_str(), 1);
    Logger log("org.pelio.test", "engine");
    std::string filler(200, 'x');
    for (int i = 0; i < 2000; ++i) log.info("line %d %s", i, filler.c_str());  // 400 KB > 64 KiB
    // Drain what the pipe took, then log once more.
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    std::string seen;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(p[0], buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<size_t>(n));
    log.info("after");
    while ((n = ::read(p[0], buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<size_t>(n));
    if (seen.find("line 0 ") == std::string::npos) _exit(11);
    if (seen.find("line 1999 ") != std::string::npos) _exit(12);  // it cannot all have fit
    if (seen.find(" log lines dropped while standard error was full") == std::string::npos) _exit(13);
    if (seen.find("info: after") == std::string::npos) _exit(14);
    std::ifstream in(path);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) ++lines;
    _exit(lines == 2001 ? 0 : 15);
  }
  int status = 0;
  // Writing 2000 lines takes milliseconds; the deadline only catches a hang.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pid_t done = 0;
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the logger blocked on a full standard error pipe";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace plat::oslog
