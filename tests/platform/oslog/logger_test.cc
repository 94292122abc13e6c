#include "platform/oslog/logger.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace plat::oslog
