// The shared file itself: several processes, one desktop.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/core/knob.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/desktop_store.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/permission.h"
#include "platform/desktop/power.h"
#include "platform/desktop/virtual_display.h"
#include "platform/desktop/window.h"
#include "tests/platform/desktop/desk_test_util.h"
#include "tests/support/test_env.h"

namespace plat::desk {
namespace {

using test::eventually;
using test::forkChild;
using test::platctl;
using test::waitChild;

// Runs platctl as a second process and checks both directions: its changes show up in this
// process's next query, and a change made here shows up in its output.
TEST(DeskStore, AnotherProcessSeesAndChangesTheSameState) {
  ASSERT_TRUE(capturePermitted());
  auto r = platctl({"permission", "off"});
  ASSERT_EQ(r.status, 0);
  EXPECT_FALSE(capturePermitted());

  r = platctl({"display", "add", "--name", "Side", "--points", "800x600", "--hz", "60"});
  ASSERT_EQ(r.status, 0);
  // The tool prints the new display's id followed by a newline; stoul stops at the newline.
  DisplayId side = static_cast<DisplayId>(std::stoul(r.out));
  EXPECT_EQ(onlineDisplays(32).count, 2u);
  EXPECT_EQ(displayName(side), "Side");
  // A display added without an origin goes to the right of the others, so it starts at x = 1512,
  // the width of the built-in one in points.
  EXPECT_EQ(bounds(side), (Rect{{1512, 0}, {800, 600}}));

  setCapturePermitted(true);
  EXPECT_EQ(platctl({"permission"}).out, "on\n");
}

TEST(DeskStore, KnobsCrossProcesses) {
  ASSERT_EQ(platctl({"knob", "desk.online=fail"}).status, 0);
  EXPECT_EQ(onlineDisplays(32).status, 1001);
  knob::set("test.fromParent", "42");
  EXPECT_NE(platctl({"knob"}).out.find("test.fromParent=42"), std::string::npos);
  // Set without a use count, the failure would go on for every later query, so it has to be
  // cleared before the next check.
  ASSERT_EQ(platctl({"knob", "--clear", "desk.online"}).status, 0);
  EXPECT_EQ(onlineDisplays(32).status, 0);
  // One-shot uses count down in whichever process reads them.
  ASSERT_EQ(platctl({"knob", "--uses", "1", "desk.online=fail"}).status, 0);
  EXPECT_EQ(onlineDisplays(32).status, 1001);
  EXPECT_EQ(onlineDisplays(32).status, 0);
}

TEST(DeskStore, CreationRaceMakesOneDesktop) {
  // Nothing is open in this process yet: every child races to make the file.
  constexpr int kChildren = 8;
  std::vector<pid_t> kids;
  for (int i = 0; i < kChildren; ++i) {
    // The value the lambda returns becomes the child's exit status, which waitChild() hands back;
    // 0 means the window was added.
    kids.push_back(forkChild([i] {
      WindowNumber n = admin::addWindow(1000 + i, "racer", 1, Rect{{10.0 * i, 100}, {10, 10}}, 0, 1, true, 0xFF00FF00);
      return n != 0 ? 0 : 1;
    }));
  }
  for (pid_t k : kids) EXPECT_EQ(waitChild(k), 0);
  // One file: every child's window is on it (a replaced file would lose some).
  int racers = 0;
  for (const auto& w : windows(false)) racers += w.ownerName == "racer";
  EXPECT_EQ(racers, kChildren);
  // Creation goes through files with ".new-" in their names. None may be left behind, not even by
  // the children that lost the race.
  auto dir = std::filesystem::path(desktopPath()).parent_path();
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
}

// A process that dies while holding the desktop lock must not block the others or leave them its
// half-made change. The next access here has to take over the lock and put the damaged count
// right.
TEST(DeskStore, DeadLockHolderIsRepaired) {
  ASSERT_FALSE(openDesktop());
  pid_t kid = forkChild([] {
    // Dies inside a change, with the count of knobs left wrong.
    detail::lockAndAbandon();
    // The lock is taken first, so the wrong count is part of the abandoned change. No knob is set
    // at this point, so the repair has to bring 77 back to 0.
    std::atomic_ref<uint32_t>(detail::Store::get().file().knobCount).store(77);
    return 0;
  });
  ASSERT_EQ(waitChild(kid), 0);
  EXPECT_EQ(onlineDisplays(32).count, 1u);
  EXPECT_EQ(std::atomic_ref<uint32_t>(detail::Store::get().file().knobCount).load(), 0u);
  // Setting and reading a knob shows that the table is usable again, not only that its count looks
  // right.
  knob::set("after.repair", "1");
  EXPECT_EQ(knob::peek("after.repair"), "1");
}

// The child takes one of each thing a process can own here and is then killed, so none of its
// destructors run. Cleaning up is left to the sweep in the processes that remain.
TEST(DeskStore, DeadOwnerLosesVirtualDisplaysWindowsAndAssertions) {
  test::ReadyPipe ready;
  pid_t kid = forkChild([&] {
    VirtualDisplayDescriptor desc;
    desc.name = "child";
    desc.vendorID = 0x5045;
    desc.productID = 0x5350;
    desc.serialNum = 1;
    auto vd = VirtualDisplay::create(desc);
    VirtualDisplaySettings s;
    s.modes.push_back(*VirtualDisplayMode::make(640, 480, 60));
    // Each setup step that fails returns its own code before the signal, so the parent does not go
    // on to count things that were never made.
    if (!vd || !vd->applySettings(s)) return 1;
    if (createWindow(getpid(), "child", vd->displayID(), Rect{{0, 0}, {100, 100}}, 0, 1, true) == 0) return 2;
    if (createAssertion(kAssertionPreventUserIdleDisplaySleep, 255, "child").status != 0) return 3;
    ready.signal();
    // Keeps the child, and with it the virtual display object, alive until the SIGKILL.
    pause();
    return 0;
  });
  ASSERT_TRUE(ready.wait());
  ASSERT_EQ(onlineDisplays(32).count, 2u);
  // The menu bar window that the desktop starts with, and the child's.
  ASSERT_EQ(windows(false).size(), 2u);
  kill(kid, SIGKILL);
  // A child ended by a signal gives -1 instead of an exit status.
  EXPECT_EQ(waitChild(kid), -1);
  // The sweep runs on access at most every 100 ms, then the removal delay (20 ms).
  EXPECT_TRUE(eventually([] { return onlineDisplays(32).count == 1; }));
  EXPECT_EQ(windows(false).size(), 1u);
  // Unlike the display and the window, the assertion stays in the list; a nonzero releasedTicks
  // marks it as no longer held.
  auto held = assertions();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held[0].releasedTicks, 0u);
}

// An owner is a pid together with its start time. The pid alone is not enough, since the system
// may give it to a new process, and a killed child keeps its pid until it is reaped.
TEST(DeskStore, ZombieAndReusedPidCountAsDead) {
  // A display owned by our own pid with another start time: a reused pid.
  DisplayId id;
  {
    // Holding the guard for the whole block means no other access sees the display before its
    // owner is filled in.
    detail::Guard g;
    admin::DisplaySpec spec;
    spec.modes.push_back(Mode{640, 480, 640, 480, 60, 3, true, 0, false});
    auto* d = detail::addDisplayLocked(&g, g.file(), spec, g.now());
    ASSERT_NE(d, nullptr);
    d->isVirtual = 1;
    // With no delay the sweep takes the display off line at once, so the check below needs no
    // waiting.
    d->removeDelayTicks = 0;
    // This pid is alive, but the start time is one off, so only the comparison of start times can
    // tell that the owner is gone.
    d->owner = detail::Owner{getpid(), detail::selfOwner().startTime + 1};
    id = d->id;
    // Sweeps right away instead of waiting for the interval between sweeps to pass.
    g.sweepNow();
  }
  EXPECT_FALSE(isOnline(id));
  EXPECT_TRUE(detail::ownerAlive(getpid(), detail::selfOwner().startTime));

  test::ReadyPipe ready;
  pid_t kid = forkChild([&] {
    ready.signal();
    pause();
    return 0;
  });
  ASSERT_TRUE(ready.wait());
  // Read while the child is still running, to be compared after its death.
  auto start = detail::processStartTime(kid);
  ASSERT_TRUE(start);
  EXPECT_TRUE(detail::ownerAlive(kid, *start));
  kill(kid, SIGKILL);
  // Not reaped yet: a zombie is gone for the sweep.
  EXPECT_TRUE(eventually([&] { return !detail::ownerAlive(kid, *start); }));
  // Reaped only now; doing it earlier would remove the zombie that the check above is about.
  waitChild(kid);
}

TEST(DeskStore, ReplugGivesANewIdWithTheSameIdentityAndWindows) {
  uint32_t vendor = vendorNumber(1), serial = serialNumber(1);
  // Windows of every kind on the replugged display: the configuration's
  // menu bar, a tool's, and this process's; one on another display stays put.
  auto side = platctl({"display", "add", "--points", "800x600"});
  ASSERT_EQ(side.status, 0);
  DisplayId sideId = static_cast<DisplayId>(std::stoul(side.out));
  ASSERT_EQ(platctl({"window", "add", "--display", "1", "--bounds", "10,50,30,30", "--owner", "Tool"}).status, 0);
  WindowNumber mine = createWindow(getpid(), "mine", 1, Rect{{40, 60}, {20, 20}}, 0, 1, true);
  WindowNumber other = createWindow(getpid(), "other", sideId, Rect{{0, 0}, {20, 20}}, 0, 1, true);
  ASSERT_NE(mine, 0u);
  ASSERT_NE(other, 0u);
  // Menu bar, Tool, mine and other.
  ASSERT_EQ(windows(true).size(), 4u);

  auto r = platctl({"display", "replug", "1"});
  ASSERT_EQ(r.status, 0);
  DisplayId id = static_cast<DisplayId>(std::stoul(r.out));
  EXPECT_NE(id, 1u);
  EXPECT_FALSE(isOnline(1));
  EXPECT_EQ(vendorNumber(id), vendor);
  EXPECT_EQ(serialNumber(id), serial);
  // It takes its old place back; nothing else moved around the gap.
  EXPECT_EQ(mainDisplay(), id);
  EXPECT_EQ(bounds(id).origin, (Point{0, 0}));
  EXPECT_EQ(bounds(sideId).origin, (Point{1512, 0}));
  auto after = windows(false);
  ASSERT_EQ(after.size(), 4u);
  for (const auto& w : after) {
    SCOPED_TRACE("window " + std::to_string(w.number) + " of " + w.ownerName);
    // The three windows of the replugged display must carry its new id; a window still naming id 1
    // would belong to a display that no longer exists.
    EXPECT_EQ(w.display, w.number == other ? sideId : id);
    EXPECT_TRUE(w.onScreen);
  }
  EXPECT_EQ(windows(true).size(), 4u);
}

TEST(DeskStore, TimedChangesHappenAfterTheSchedulerExited) {
  ASSERT_EQ(platctl({"display", "add", "--points", "1024x768", "--hz", "60,30"}).status, 0);
  DisplayId second = onlineDisplays(32).ids.at(1);
  auto modes = allModes(second, true);
  ASSERT_EQ(modes->size(), 2u);
  // The removal is scheduled first but is due later than the mode change, so the two must be
  // applied by due time and not in the order they were asked for. Both platctl processes have
  // exited by then, so the processes that use the desktop apply them.
  ASSERT_EQ(platctl({"display", "remove", std::to_string(second), "--after", "1000"}).status, 0);
  ASSERT_EQ(platctl({"display", "set-mode", std::to_string(second), std::to_string((*modes)[1].ioModeID), "--after",
                     "300"})
                .status,
            0);
  EXPECT_EQ(currentMode(second)->refreshHz, 60);
  // Tests for a mode before reading it, since currentMode() is empty once the display has gone.
  EXPECT_TRUE(eventually([&] { return currentMode(second) && currentMode(second)->refreshHz == 30; }));
  // The mode change must not drag the later removal along with it.
  EXPECT_TRUE(isOnline(second));
  EXPECT_TRUE(eventually([&] { return !isOnline(second); }));
}

// Points PLAT_DESKTOP at a path in a new directory where no desktop file exists yet, so each test
// decides how the file comes into being: written by hand, made by a child, or built from a
// configuration.
class DeskStoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = pelio::test::makeTempDir("file") / "desk";
    setenv("PLAT_DESKTOP", path_.c_str(), 1);
  }
  std::filesystem::path path_;
};

TEST_F(DeskStoreFile, OtherLayoutVersionFailsLoudly) {
  int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Gives the file its full size and a valid magic, so the version is the only thing left to
  // object to.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(detail::kFileBytes)), 0);
  uint64_t magic = detail::kMagic;
  uint32_t version = detail::kLayoutVersion + 1;
  ASSERT_EQ(pwrite(fd, &magic, 8, 0), 8);
  ASSERT_EQ(pwrite(fd, &version, 4, 8), 4);
  close(fd);
  // openDesktop() returns an error, or nothing on success, so a true value here means that it
  // failed.
  auto err = openDesktop();
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("layout version"), std::string::npos) << err->text;
  EXPECT_NE(err->text.find(path_.string()), std::string::npos);
  // A display query does not return this error: the process ends with the same message.
  EXPECT_DEATH(onlineDisplays(32), "layout version");
}

TEST_F(DeskStoreFile, OtherTimebaseFailsLoudly) {
  pid_t kid = forkChild([] {
    // Overridden in the child only, so the file is made with a timebase that this process does not
    // have. Tick values stored under one timebase mean other times under another.
    clock::overrideTimebase(clock::Timebase{125, 3});
    return openDesktop() ? 1 : 0;
  });
  ASSERT_EQ(waitChild(kid), 0);
  auto err = openDesktop();
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("timebase 125/3"), std::string::npos) << err->text;
}

TEST_F(DeskStoreFile, ConfigurationFromTheEnvironment) {
  setenv("PLAT_DESKTOP_CONFIG",
         R"({"displays":[{"name":"A","modes":[{"points":[800,600],"hz":60}]},
                         {"name":"B","vendor":"x","modes":[{"points":[800,600]}]}]})",
         1);
  auto err = openDesktop();
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("vendor"), std::string::npos) << err->text;
  // A rejected configuration must leave no file, or the corrected one below would find a desktop
  // already made.
  EXPECT_FALSE(std::filesystem::exists(path_));

  auto file = path_.parent_path() / "cfg.json";
  {
    FILE* f = fopen(file.c_str(), "w");
    fputs(R"({"displays":[{"name":"A","modes":[{"points":[800,600],"hz":60}]},
                          {"name":"B","origin":[-1024,0],"modes":[{"points":[1024,768],"hz":75}]}],
              "permission":false,"session":{"locked":true}})",
          f);
    fclose(f);
  }
  // A leading @ makes the value the path of a file holding the JSON, instead of the JSON itself.
  setenv("PLAT_DESKTOP_CONFIG", ("@" + file.string()).c_str(), 1);
  // Knobs listed here are set when the desktop is first made, before any code calls knob::set().
  setenv("PLAT_KNOBS", "first.open=1", 1);
  ASSERT_FALSE(openDesktop());
  auto list = onlineDisplays(32);
  ASSERT_EQ(list.count, 2u);
  EXPECT_EQ(mainDisplay(), list.ids[0]);
  EXPECT_EQ(bounds(list.ids[1]), (Rect{{-1024, 0}, {1024, 768}}));
  EXPECT_FALSE(capturePermitted());
  EXPECT_EQ(knob::peek("first.open"), "1");
}

TEST_F(DeskStoreFile, ResetRebuildsInPlaceWithFreshIds) {
  ASSERT_EQ(platctl({"display", "add"}).status, 0);
  ASSERT_EQ(onlineDisplays(32).count, 2u);
  knob::set("some.knob", "1");
  // This process already has the desktop open, so it sees the rebuilt state only because the reset
  // keeps the same file.
  ASSERT_EQ(platctl({"reset"}).status, 0);
  auto list = onlineDisplays(32);
  ASSERT_EQ(list.count, 1u);
  EXPECT_GT(list.ids[0], 2u);  // ids are never reused
  EXPECT_EQ(mainDisplay(), list.ids[0]);
  EXPECT_FALSE(knob::peek("some.knob"));
  EXPECT_EQ(windows(false).size(), 1u);
}

}  // namespace
}  // namespace plat::desk
