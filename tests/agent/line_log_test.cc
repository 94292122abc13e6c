/*
 * Exercises LineLog on real files, then the agent's log() and its timestamp format. Lines pass
 * through a queue, so a test drains the log before it reads the file, or polls the file once the
 * log object is gone. The log() test points both the agent log and standard error at files of its
 * own and expects the same two lines in each.
 */
#include "agent/line_log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/command_line.h"
#include "agent/log.h"
#include "tests/support/files.h"
#include "tests/support/test_env.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

TEST(LineLog, CreatesDirectoryAndFileAndAppendsLines) {
  fs::path dir = pelio::test::makeTempDir("linelog") / "new/logs";
  LineLog log(dir / "a.log");
  EXPECT_TRUE(fs::exists(dir / "a.log"));
  log.write("one");
  // A newline already at the end is not doubled, while an empty text still makes a line of its
  // own.
  log.write("two\n");
  log.write("");
  ASSERT_TRUE(log.drain(2.0));
  EXPECT_EQ(pelio::test::readFile(dir / "a.log"), "one\ntwo\n\n");
  // The first log is still open here; a second one on the same path must append rather than
  // truncate.
  LineLog again(dir / "a.log");
  again.write("three");
  ASSERT_TRUE(again.drain(2.0));
  EXPECT_EQ(pelio::test::readFile(dir / "a.log"), "one\ntwo\n\nthree\n");
}

TEST(LineLog, ConcurrentWritersKeepEachLineWholeAndInCallOrder) {
  fs::path file = pelio::test::makeTempDir("linelog") / "c.log";
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  {
    LineLog log(file);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&log, t] {
        // The long padding makes a torn or mixed line show up as a wrong tag or a short pad.
        for (int i = 0; i < kLines; ++i) log.write("t" + std::to_string(t) + " " + std::to_string(i) + " " + std::string(200, 'x'));
      });
    for (auto& w : writers) w.join();
    // All writers have been joined, so every line is already queued when the drain starts.
    ASSERT_TRUE(log.drain(5.0));
  }
  std::istringstream in(pelio::test::readFile(file));
  // Holds the number expected next from each thread, starting at 0 through operator[]. Threads may
  // interleave freely in the file; only the order within one thread is fixed.
  std::map<int, int> next;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    char tag = 0;
    std::istringstream fields(line);
    std::string pad;
    fields >> tag >> t >> i >> pad;
    ASSERT_EQ(tag, 't') << line;
    ASSERT_EQ(pad, std::string(200, 'x')) << line;
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    ++count;
  }
  // The checks in the loop would not notice lines lost from a thread's end; the total of 8 x 400 =
  // 3200 does.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LineLog, NeverFollowsASymlinkAtItsPath) {
  fs::path dir = pelio::test::makeTempDir("linelog");
  std::ofstream(dir / "target") << "keep\n";
  fs::create_symlink(dir / "target", dir / "link.log");
  LineLog log(dir / "link.log");
  EXPECT_FALSE(log.isOpen());
  // Writing to a log that did not open must do no harm; the line just goes nowhere.
  log.write("dropped");
  log.drain(1.0);
  EXPECT_EQ(pelio::test::readFile(dir / "target"), "keep\n");
}

TEST(LineLog, AFifoAtItsPathNeitherBlocksNorIsWritten) {
  fs::path dir = pelio::test::makeTempDir("linelog");
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  // With no reader an open for writing would wait for one for ever.
  LineLog log(dir / "fifo.log");
  EXPECT_FALSE(log.isOpen());
  // With a reader it would take the lines away from the file they belong in.
  int reader = ::open((dir / "fifo.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // O_NONBLOCK lets this read end open at once although nobody has the FIFO open for writing.
  ASSERT_GE(reader, 0);
  LineLog read(dir / "fifo.log");
  EXPECT_FALSE(read.isOpen());
  ::close(reader);
}

TEST(LineLog, LinesQueuedWhenTheLogGoesAreStillWritten) {
  fs::path file = pelio::test::makeTempDir("linelog") / "gone.log";
  {
    LineLog log(file);
    for (int i = 0; i < 100; ++i) log.write("line");
  }
  // The queue outlives the object; wait for it to write everything.
  int count = 0;
  // Waits at most about 200 x 10 ms = 2 s and stops as soon as all the lines are there.
  for (int tries = 0; tries < 200 && count < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::istringstream in(pelio::test::readFile(file));
    // Each try reads the whole file again, so the count starts over.
    count = 0;
    for (std::string l; std::getline(in, l);) ++count;
  }
  EXPECT_EQ(count, 100);
}

TEST(Log, OneLineInTheAgentLogEachAlsoOnStandardError) {
  fs::path root = pelio::test::makeTempDir("log");
  // This has to come before the first log() call, since agent.log is expected under the --logs
  // directory.
  setCommandLine({"line_log_test", "--logs", (root / "logs").string()});
  fs::path err = root / "stderr.txt";
  // Keeps the real standard error so that it can be put back before the checks; a failure printed
  // in between would end up in the captured file.
  int saved = ::dup(STDERR_FILENO);
  int to = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(to, 0);
  ::dup2(to, STDERR_FILENO);
  // LineLog::write takes a final newline as the line's end, but log() turns it into a backslash
  // and an n, which the pattern below expects after "first".
  log("first\n");
  log("second");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(to);
  ASSERT_TRUE(agentLog().drain(2.0));
  // A newline inside the text is escaped, so it is one line in both places.
  std::string head = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[)" + std::to_string(::getpid()) + R"(\] )";
  EXPECT_TRUE(std::regex_match(pelio::test::readFile(root / "logs/agent.log"),
                               std::regex(head + R"(first\\n)" "\n" + head + "second\n")))
      << pelio::test::readFile(root / "logs/agent.log");
  EXPECT_TRUE(std::regex_match(pelio::test::readFile(err), std::regex(head + R"(first\\n)" "\n" + head + "second\n")))
      << pelio::test::readFile(err);
}

TEST(IsoFormatter, UtcWithMilliseconds) {
  using namespace std::chrono;
  system_clock::time_point t{milliseconds(1772356542123)};  // 2026-03-01T09:15:42.123Z
  EXPECT_EQ(isoFormatter().string(t), "2026-03-01T09:15:42.123Z");
  // A time before 1970 must round down to the second: -1 ms is second -1 plus 999 ms, where
  // truncating toward zero would leave second 0 and a negative fraction.
  EXPECT_EQ(isoFormatter().string(system_clock::time_point{milliseconds(-1)}), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace pelio
