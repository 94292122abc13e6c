// MotionApp: the helper's command line, the shared-memory file it makes
// (fresh, never through what was planted at its path), and a whole run of
// the helper stand-in from the build's bundle: ready, the control word,
// stop, the reaping of a helper still there, the dumps.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "agent/paths.h"
#include "diagnostics/motion_app.h"
#include "diagnostics/ps_shared.h"
#include "peers/motion/motion_helper.h"
#include "platform/core/unique_fd.h"
#include "platform/runtime/spawn.h"
#include "platform/desktop/displays.h"
#include "tests/diagnostics/motion/motion_test_support.h"
#include "tests/support/agent_log.h"
#include "tests/support/files.h"
#include "tests/support/test_time.h"

namespace pelio::test {
namespace {

namespace fs = std::filesystem;

bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(MotionAppArguments, TheHelperCommandLine) {
  struct Case {
    bool activate;
    double maxSeconds;
    std::vector<std::string> extra;
    std::vector<std::string> tail;  // after "--display 7 --shm /t/motion.shm"
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& c : std::vector<Case>{
           {false, 75.9, {}, {"--max-seconds", "75"}},
           {true, 60, {"--content", "stream", "--activate"}, {"--max-seconds", "60", "--activate", "--content",
                                                              "stream", "--activate"}},
           {false, -3, {}, {"--max-seconds", "0"}},
           {false, nan, {}, {"--max-seconds", "0"}},
           {false, 1e300, {}, {"--max-seconds", "31536000"}},  // a year
       }) {
    std::vector<std::string> want{"--display", "7", "--shm", "/t/motion.shm"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(MotionApp::arguments(7, "/t/motion.shm", c.activate, c.maxSeconds, c.extra), want) << c.maxSeconds;
  }
}

class MotionAppFile : public MotionWorld {
 protected:
  // No helper: the launch fails after the file is made, which leaves the
  // file as the creation wrote it.
  MotionApp::Made createWithoutHelper() {
    return MotionApp::create(1, logPath(), false, 10, {}, {Paths::shm(), dir_ / "no-such-helper"});
  }
};

TEST_F(MotionAppFile, AnOldFileIsReplacedByAFreshOne) {
  fs::create_directories(Paths::shm().parent_path());
  {
    std::ofstream old(Paths::shm(), std::ios::binary);
    old << std::string(kPSFileBytes, '\xff');
  }
  // A second name keeps the old file's inode, to see that it was left alone.
  const fs::path oldFile = dir_ / "old-motion.shm";
  fs::create_hard_link(Paths::shm(), oldFile);
  auto made = createWithoutHelper();
  ASSERT_TRUE(std::holds_alternative<plat::Error>(made));
  EXPECT_EQ(std::get<plat::Error>(made).domain, "posix");

  struct stat after {};
  ASSERT_EQ(::lstat(Paths::shm().c_str(), &after), 0);
  EXPECT_TRUE(S_ISREG(after.st_mode));
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<size_t>(after.st_size), kPSFileBytes);
  EXPECT_EQ(fs::hard_link_count(oldFile), 1u);
  EXPECT_EQ(readFile(oldFile), std::string(kPSFileBytes, '\xff'));
  // Zero everywhere but magic and version: ready, control and the counts too.
  std::string bytes = readFile(Paths::shm());
  ASSERT_EQ(bytes.size(), kPSFileBytes);
  uint64_t head;
  std::memcpy(&head, bytes.data(), 8);
  EXPECT_EQ(head, kPSMagicAndVersion);
  EXPECT_EQ(bytes.find_first_not_of('\0', 8), std::string::npos);
}

TEST_F(MotionAppFile, ASymlinkAtThePathIsReplacedNotFollowed) {
  fs::create_directories(Paths::shm().parent_path());
  const fs::path victim = dir_ / "victim";
  {
    std::ofstream(victim) << "keep me";
  }
  fs::create_symlink(victim, Paths::shm());
  createWithoutHelper();
  EXPECT_EQ(readFile(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(Paths::shm()));
  EXPECT_EQ(fs::file_size(Paths::shm()), kPSFileBytes);
}

TEST_F(MotionAppFile, AFileThatCannotBeMadeLaunchesNothing) {
  // A directory at the path survives the unlink and makes the exclusive
  // create fail.
  fs::create_directories(Paths::shm());
  auto made = MotionApp::create(1, logPath(), false, 10, {}, places());
  ASSERT_TRUE(std::holds_alternative<plat::Error>(made));
  const auto& error = std::get<plat::Error>(made);
  EXPECT_EQ(error.domain, kPelioErrorDomain);
  EXPECT_EQ(error.code, kShmSetupFailedCode);
  EXPECT_EQ(error.text, kShmSetupFailed);
  EXPECT_FALSE(fs::exists(logPath()));  // made only after the file
  EXPECT_EQ(logCount("motion app pid"), 0);
}

TEST_F(MotionAppFile, ALogPathThatIsASymlinkLaunchesNothing) {
  const fs::path victim = dir_ / "victim";
  {
    std::ofstream(victim) << "keep me";
  }
  fs::create_symlink(victim, logPath());
  auto made = MotionApp::create(1, logPath(), false, 10, {}, places());
  ASSERT_TRUE(std::holds_alternative<plat::Error>(made));
  EXPECT_EQ(std::get<plat::Error>(made).domain, "posix");
  EXPECT_EQ(readFile(victim), "keep me");
  EXPECT_EQ(logCount("motion app pid"), 0);
}

class MotionAppRun : public MotionWorld {};

TEST_F(MotionAppRun, ReadyControlAndStop) {
  {
    std::ofstream(logPath()) << "an earlier run's log\n";
  }
  const auto display = addDisplay(2);
  auto app = startHelper(display);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->waitReady());
  EXPECT_TRUE(waitForLog("motion app pid " + std::to_string(app->pid()) + " on display " + std::to_string(display),
                         kPatience));
  PSShared& shm = *app->shm();
  const PSGeometry g = loadGeometry(shm);
  EXPECT_EQ(g.widthPt, 800);
  EXPECT_EQ(g.heightPt, 500);
  EXPECT_EQ(g.scale, 2);
  auto windows = windowsOf(app->pid());
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].ownerName, peers::kMotionOwnerName);
  EXPECT_EQ(windows[0].boundsPt, plat::desk::bounds(display));

  // Idle: the refreshes are counted, nothing is drawn.
  EXPECT_TRUE(eventually([&] { return loadVsyncCount(shm) >= 10; }, kPatience));
  EXPECT_EQ(loadFrameCount(shm), 0u);

  app->setControl(kPSControlMove);
  EXPECT_EQ(app->control(), kPSControlMove);
  ASSERT_TRUE(eventually([&] { return loadFrameCount(shm) >= 10; }, kPatience));
  // Both codes on the display name a frame the helper has recorded.
  auto codes = readCodes(display);
  ASSERT_TRUE(codes);
  EXPECT_GE(codes->small, 1);
  EXPECT_EQ(codes->small, codes->big);
  EXPECT_TRUE(readFrameRecord(shm, static_cast<uint64_t>(codes->small)));

  // The counter is kept across an idle spell.
  app->setControl(kPSControlIdle);
  uint64_t idleAt = 0;
  ASSERT_TRUE(eventually(
      [&] {
        idleAt = loadFrameCount(shm);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return loadFrameCount(shm) == idleAt;
      },
      kPatience));
  app->setControl(kPSControlMove);
  ASSERT_TRUE(eventually([&] { return loadFrameCount(shm) > idleAt; }, kPatience));
  EXPECT_TRUE(readFrameRecord(shm, idleAt + 1));

  app->setControl(kPSControlCursor);
  EXPECT_TRUE(eventually([&] { return loadCursorSetCount(shm) >= 3; }, kPatience));

  const auto stopAt = SteadyClock::now();
  app->stop();
  EXPECT_LT(secondsSince(stopAt), kMotionStopSeconds);  // quit on its own, not terminated
  auto status = app->waitExit(kPatience);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (plat::rt::ExitStatus{0, 0}));
  EXPECT_EQ(app->control(), kPSControlQuit);
  const std::string log = helperLog();
  EXPECT_EQ(log.find("an earlier run's log"), std::string::npos);
  EXPECT_NE(log.find(peers::kQuitByControl), std::string::npos);
}

// After a run: every frame 1..F once, in order, with its times; every
// refresh 0..V-1.
TEST_F(MotionAppRun, TheDumpsHoldWhatTheRingsHold) {
  auto app = startHelper(addDisplay(1));
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->waitReady());
  app->setControl(kPSControlMove);
  ASSERT_TRUE(eventually([&] { return loadFrameCount(*app->shm()) >= 20; }, kPatience));
  app->stop();
  ASSERT_TRUE(app->waitExit(kPatience));
  app->dump(dir_);

  const uint64_t frames = loadFrameCount(*app->shm());
  auto motion = splitLines(readFile(dir_ / kMotionCSV));
  ASSERT_EQ(motion.size(), 1 + frames);
  EXPECT_EQ(motion[0] + "\n", kMotionCSVHeader);
  for (uint64_t c = 1; c <= frames; ++c) {
    uint64_t counter, cbStart, commit, linkTs, target;
    char sep;
    std::istringstream row(motion[c]);
    row >> counter >> sep >> cbStart >> sep >> commit >> sep >> linkTs >> sep >> target;
    ASSERT_FALSE(row.fail()) << motion[c];
    ASSERT_EQ(counter, c);
    EXPECT_GE(commit, cbStart);
    EXPECT_GT(target, linkTs);
  }
  const uint64_t refreshes = loadVsyncCount(*app->shm());
  auto vsync = splitLines(readFile(dir_ / kVsyncCSV));
  ASSERT_EQ(vsync.size(), 1 + refreshes);
  EXPECT_EQ(vsync[0] + "\n", kVsyncCSVHeader);
  EXPECT_EQ(vsync[1].rfind("0,", 0), 0u);
  EXPECT_EQ(vsync.back().rfind(std::to_string(refreshes - 1) + ",", 0), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "motion.csv.tmp"));
}

TEST_F(MotionAppRun, TheHelperEndsAfterItsMaxSeconds) {
  auto app = startHelper(addDisplay(2), {}, 1);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->waitReady());
  auto status = app->waitExit(kPatience);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(helperLog().find(peers::kQuitByTime), std::string::npos);
}

// A MotionApp let go with its helper still there takes it along: SIGTERM,
// and the reaping, before the destructor returns.
TEST_F(MotionAppRun, LettingGoTerminatesAndReapsTheHelper) {
  auto app = startHelper(addDisplay(2));
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->waitReady());
  const pid_t pid = app->pid();
  app.reset();
  EXPECT_TRUE(reaped(pid));
  EXPECT_NE(helperLog().find(std::string(peers::kQuitBySignal) + std::to_string(SIGTERM)), std::string::npos);
}

// The helper maps the agent's file as it is and invents none: a missing
// file, or one of the wrong size, magic or version, ends it with status 2
// before it says it is ready (and the file keeps its length).
struct BadFileCase {
  std::string name;
  std::function<void(const fs::path&)> make;
  friend std::ostream& operator<<(std::ostream& os, const BadFileCase& c) { return os << c.name; }
};

class MotionBadFile : public MotionWorld, public ::testing::WithParamInterface<BadFileCase> {};

void writeShm(const fs::path& path, size_t bytes, uint64_t head) {
  std::string data(bytes, '\0');
  std::memcpy(data.data(), &head, std::min(bytes, sizeof head));
  std::ofstream(path, std::ios::binary) << data;
}

TEST_P(MotionBadFile, TheHelperEndsWithStatus2AndNeverReady) {
  const BadFileCase& c = GetParam();
  const fs::path shm = dir_ / "motion.shm";
  c.make(shm);
  const bool existed = fs::exists(shm);
  const auto sizeBefore = existed ? fs::file_size(shm) : 0;
  plat::UniqueFd log(::open(logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(log);
  auto spawned = plat::rt::spawn(places().helper.string(), MotionApp::arguments(addDisplay(2), shm, false, 60, {}),
                                 log.get(), log.get());
  ASSERT_TRUE(std::holds_alternative<plat::rt::Process>(spawned));
  auto status = std::get<plat::rt::Process>(spawned).waitExit(kPatience);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (plat::rt::ExitStatus{peers::kMotionBadFile, 0})) << helperLog();
  EXPECT_EQ(fs::exists(shm), existed);
  if (existed) {
    EXPECT_EQ(fs::file_size(shm), sizeBefore);
  }
  if (existed && sizeBefore >= 16) {
    uint32_t ready = 1;
    std::ifstream in(shm, std::ios::binary);
    in.seekg(12);
    in.read(reinterpret_cast<char*>(&ready), sizeof ready);
    EXPECT_EQ(ready, 0u);
  }
  for (const std::string& line : splitLines(helperLog())) EXPECT_NE(line, "ready");
}

INSTANTIATE_TEST_SUITE_P(
    Table, MotionBadFile,
    ::testing::Values(BadFileCase{"missing", [](const fs::path&) {}},
                      BadFileCase{"short", [](const fs::path& p) { writeShm(p, kPSFileBytes - 4096, kPSMagicAndVersion); }},
                      BadFileCase{"long", [](const fs::path& p) { writeShm(p, kPSFileBytes + 4096, kPSMagicAndVersion); }},
                      BadFileCase{"wrongMagic",
                                  [](const fs::path& p) { writeShm(p, kPSFileBytes, kPSMagicAndVersion ^ 1); }},
                      BadFileCase{"wrongVersion",
                                  [](const fs::path& p) { writeShm(p, kPSFileBytes, (uint64_t{2} << 32) | kPSMagic); }}),
    [](const ::testing::TestParamInfo<BadFileCase>& info) { return info.param.name; });

// Window settings as the stream command passes them on from its command
// file, which checks only that they are numbers: the helper is ready with
// each, its window taking the nearest value it can have.
struct WindowArgsCase {
  std::string name;
  std::vector<std::string> extra;
  double alpha;
  double insetTopPt;
  int32_t layer;
  friend std::ostream& operator<<(std::ostream& os, const WindowArgsCase& c) { return os << c.name; }
};

class MotionWindowArgs : public MotionWorld, public ::testing::WithParamInterface<WindowArgsCase> {};

TEST_P(MotionWindowArgs, TheHelperIsReadyWithTheNearestWindow) {
  const WindowArgsCase& c = GetParam();
  const auto display = addDisplay(2);
  auto app = startHelper(display, c.extra);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->waitReady(kPatience)) << helperLog();
  auto windows = windowsOf(app->pid());
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].alpha, c.alpha);
  EXPECT_EQ(windows[0].layer, c.layer);
  plat::Rect expected = plat::desk::bounds(display);
  expected.origin.y += c.insetTopPt;
  expected.size.height -= c.insetTopPt;
  EXPECT_EQ(windows[0].boundsPt, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MotionWindowArgs,
    ::testing::Values(WindowArgsCase{"alphaAboveOne", {"--alpha", "1.5"}, 1.0, 0, 0},
                      WindowArgsCase{"alphaBelowZero", {"--alpha", "-0.5"}, 0.0, 0, 0},
                      WindowArgsCase{"negativeInset", {"--inset-top", "-10.0"}, 1.0, 0, 0},
                      WindowArgsCase{"inset", {"--inset-top", "25.0"}, 1.0, 25, 0},
                      WindowArgsCase{"longCommitDelay", {"--commit-delay-ms", "20000.0"}, 1.0, 0, 0},
                      WindowArgsCase{"level", {"--level", "1000.0"}, 1.0, 0, 1000},
                      WindowArgsCase{"fractionalLevel", {"--level", "3.7"}, 1.0, 0, 3},
                      WindowArgsCase{"unknownLevelText", {"--level", "aboveAll"}, 1.0, 0, 0},
                      WindowArgsCase{"unknownLevelOverMenuBar", {"--cover-menu-bar", "--level", "aboveAll"}, 1.0, 0,
                                     25}),
    [](const ::testing::TestParamInfo<WindowArgsCase>& info) { return info.param.name; });

}  // namespace
}  // namespace pelio::test
