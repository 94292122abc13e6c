// The drawer program on the test's private desktop (gtest_main points
// PLAT_DESKTOP at it and the child inherits the environment): its window
// moves and redraws, it follows the agent's displays, it ends cleanly on a
// stop signal, and it fails with a reason when its display goes or never
// comes. Waits poll the desktop with generous deadlines; nothing here
// depends on how fast the machine is.

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/drawer/drawer.h"
#include "peers/drawer/drawer_displays.h"
#include "peers/drawer/drawer_picture.h"
#include "platform/core/unique_fd.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/window.h"
#include "platform/json/json_parser.h"
#include "platform/runtime/spawn.h"
#include "tests/support/files.h"
#include "tests/support/test_env.h"

namespace pelio::peers {
namespace {

using namespace std::chrono_literals;
using plat::desk::DisplayId;
using plat::desk::WindowInfo;

// Long enough for a loaded machine to start a program and draw a few frames.
constexpr double kPatience = 20;

bool waitFor(const std::function<bool()>& done, double seconds = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The program, its output in files, and its exit status.
class Drawer {
 public:
  explicit Drawer(const std::vector<std::string>& args) {
    auto dir = pelio::test::makeTempDir("drawer");
    outPath_ = dir / "out";
    errPath_ = dir / "err";
    plat::UniqueFd out(::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    plat::UniqueFd err(::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto spawned = plat::rt::spawn(DRAWER_PROGRAM, args, out.get(), err.get());
    if (auto* p = std::get_if<plat::rt::Process>(&spawned)) process_.emplace(std::move(*p));
  }

  bool started() const { return process_.has_value(); }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  void signal(int signo) {
    if (process_) ::kill(process_->pid(), signo);
  }
  std::optional<plat::rt::ExitStatus> waitExit(double seconds = kPatience) {
    return process_ ? process_->waitExit(seconds) : std::nullopt;
  }
  // True once the program has mapped the desktop, which it does after
  // blocking its stop signals: from then on a SIGTERM or SIGINT asks it to
  // stop instead of killing it. (Its blocked mask in /proc cannot tell:
  // while it sleeps in sigtimedwait the kernel shows those signals unblocked.)
  bool readyForSignals() const {
    std::ifstream maps("/proc/" + std::to_string(pid()) + "/maps");
    std::string desktop = plat::desk::desktopPath(), line;
    while (std::getline(maps, line))
      if (line.find(desktop) != std::string::npos) return true;
    return false;
  }
  // Stops the program (SIGSTOP) while it sleeps between frames, never while
  // it holds the desktop's lock, which would hang every other process.
  bool pauseBetweenFrames() {
    return waitFor([&] {
      signal(SIGSTOP);
      std::string state, call;
      waitFor([&] {
        std::ifstream stat("/proc/" + std::to_string(pid()) + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        state = close == std::string::npos ? "" : line.substr(close + 2, 1);
        return state == "T";
      });
      std::ifstream sys("/proc/" + std::to_string(pid()) + "/syscall");
      sys >> call;
      if (state == "T" && call == std::to_string(SYS_rt_sigtimedwait)) return true;
      signal(SIGCONT);
      return false;
    });
  }
  // The program's window, if it has one.
  std::optional<WindowInfo> window() const {
    for (auto& w : plat::desk::windows(false))
      if (w.ownerName == kDrawerOwnerName && w.ownerPID == pid()) return w;
    return std::nullopt;
  }
  std::optional<WindowInfo> waitWindowOn(DisplayId display) const {
    std::optional<WindowInfo> seen;
    waitFor([&] {
      seen = window();
      return seen && seen->display == display;
    });
    return seen && seen->display == display ? seen : std::nullopt;
  }
  std::string out() const { return pelio::test::readFile(outPath_); }
  std::string err() const { return pelio::test::readFile(errPath_); }

 private:
  std::optional<plat::rt::Process> process_;
  std::filesystem::path outPath_, errPath_;
};

struct Summary {
  std::vector<int64_t> displays;
  int64_t frames = -1;
  double seconds = -1;
};

// The summary, when stdout is exactly one line of it.
std::optional<Summary> summaryOf(const std::string& out) {
  if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) return std::nullopt;
  auto parsed = plat::json::parse(out);
  if (!parsed) return std::nullopt;
  const auto* displays = parsed.value->find("displays");
  const auto* frames = parsed.value->find("frames");
  const auto* seconds = parsed.value->find("seconds");
  // A whole number of seconds is written without a fraction, and so reads
  // back as an integer.
  std::optional<double> secs;
  if (seconds) secs = seconds->asInt() ? static_cast<double>(*seconds->asInt()) : seconds->asDouble();
  if (!displays || !displays->asArray() || !frames || !frames->asInt() || !secs) return std::nullopt;
  Summary s;
  for (const auto& d : *displays->asArray()) s.displays.push_back(d.asInt().value_or(-1));
  s.frames = *frames->asInt();
  s.seconds = *secs;
  return s;
}

bool noDrawerWindows() {
  for (auto& w : plat::desk::windows(false))
    if (w.ownerName == kDrawerOwnerName) return false;
  return true;
}

DisplayId addPelioDisplay(uint32_t serial) {
  return plat::desk::admin::addForeignVirtual(kPelioDisplayVendor, kPelioDisplayProduct, serial,
                                              std::nullopt);
}

TEST(DrawerProgram, MovesAndRedrawsItsWindowOnTheMainDisplay) {
  Drawer d({"--size", "200x120", "--fps", "30"});
  ASSERT_TRUE(d.started());
  DisplayId main = plat::desk::mainDisplay();
  auto first = d.waitWindowOn(main);
  ASSERT_TRUE(first) << d.err();
  EXPECT_EQ(first->boundsPt.size, (plat::Size{200, 120}));
  std::optional<WindowInfo> later;
  EXPECT_TRUE(waitFor([&] {
    later = d.window();
    return later && later->boundsPt.origin != first->boundsPt.origin &&
           later->commitCount > first->commitCount + 2;
  })) << d.err();
  // All of it on its display.
  plat::Rect b = plat::desk::bounds(main), w = later->boundsPt;
  EXPECT_GE(w.minX(), b.minX());
  EXPECT_GE(w.minY(), b.minY());
  EXPECT_LE(w.maxX(), b.maxX());
  EXPECT_LE(w.maxY(), b.maxY());

  d.signal(SIGTERM);
  auto end = d.waitExit();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (plat::rt::ExitStatus{0, 0})) << d.err();
  auto summary = summaryOf(d.out());
  ASSERT_TRUE(summary) << d.out();
  EXPECT_EQ(summary->displays, std::vector<int64_t>{main});
  EXPECT_GE(summary->frames, static_cast<int64_t>(later->commitCount));
  EXPECT_GT(summary->seconds, 0);
  EXPECT_TRUE(noDrawerWindows());
}

// Another process resizing the window clears its surface; the drawer puts
// the size back and must then draw the whole window again, not only what
// its last frame changed.
TEST(DrawerProgram, RedrawsAllOfItsWindowAfterAnotherProcessResizedIt) {
  Drawer d({"--size", "200x120", "--fps", "30"});
  auto w = d.waitWindowOn(plat::desk::mainDisplay());
  ASSERT_TRUE(w) << d.err();
  ASSERT_TRUE(d.pauseBetweenFrames());
  ASSERT_TRUE(plat::desk::setBounds(w->number, {w->boundsPt.origin, {100, 60}}));
  uint64_t cleared = plat::desk::window(w->number)->commitCount;
  d.signal(SIGCONT);
  // Its own resize back, then frames drawn on the new surface.
  ASSERT_TRUE(waitFor([&] {
    auto now = d.window();
    return now && now->commitCount >= cleared + 3;
  }));
  ASSERT_TRUE(d.pauseBetweenFrames());
  // While it sleeps, the back buffer is a copy of what it last published.
  auto s = plat::desk::surface(w->number);
  ASSERT_TRUE(s);
  EXPECT_EQ(plat::desk::window(w->number)->boundsPt.size, (plat::Size{200, 120}));
  auto strip = counterRect(s->width, s->height);
  size_t background = 0, area = 0;
  for (uint32_t y = 0; y < static_cast<uint32_t>(strip.y); ++y) {
    for (uint32_t x = 0; x < s->width; ++x, ++area) {
      uint32_t px;
      std::memcpy(&px, s->pixels + y * s->bytesPerRow + x * 4, 4);
      if (px == kBackgroundBGRA) ++background;
    }
  }
  // All but the bar (a sixteenth of the width) is background.
  EXPECT_GE(background, area * 14 / 16) << background << " of " << area;
  d.signal(SIGCONT);
  d.signal(SIGTERM);
  auto end = d.waitExit();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (plat::rt::ExitStatus{0, 0})) << d.err();
}

TEST(DrawerProgram, RunsForItsSecondsAndEnds) {
  Drawer d({"--seconds", "0.5", "--fps", "20", "--size", "64x48"});
  auto end = d.waitExit();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (plat::rt::ExitStatus{0, 0})) << d.err();
  auto summary = summaryOf(d.out());
  ASSERT_TRUE(summary) << d.out();
  // At 20 frames a second for half a second; the pace never bursts ahead.
  EXPECT_GE(summary->frames, 1);
  EXPECT_LE(summary->frames, 12);
  EXPECT_GE(summary->seconds, 0.5);
  EXPECT_TRUE(noDrawerWindows());
  EXPECT_EQ(d.err(), "");
}

TEST(DrawerProgram, FollowsThePelioDisplaysAndLeavesOthersAlone) {
  // Another vendor's virtual display, and one of ours with another product.
  plat::desk::admin::addForeignVirtual(0x10AC, kPelioDisplayProduct, 1, std::nullopt, "Other");
  plat::desk::admin::addForeignVirtual(kPelioDisplayVendor, 0x1234, 1, std::nullopt, "Other");
  Drawer d({"--display", "pelio", "--wait-seconds", "30", "--size", "160x90"});
  ASSERT_TRUE(waitFor([&] { return d.readyForSignals(); }));
  // Some frames' time with no display to draw on, so the program waits.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(d.window());

  DisplayId a = addPelioDisplay(1);
  auto onA = d.waitWindowOn(a);
  ASSERT_TRUE(onA) << d.err();
  ASSERT_TRUE(plat::desk::admin::terminateVirtual(a));
  ASSERT_TRUE(waitFor([&] { return !d.window(); }));  // its window went with the display
  DisplayId b = addPelioDisplay(2);
  auto onB = d.waitWindowOn(b);
  ASSERT_TRUE(onB) << d.err();
  EXPECT_TRUE(waitFor([&] {
    auto w = d.window();
    return w && w->commitCount > onB->commitCount;
  }));

  d.signal(SIGTERM);
  auto end = d.waitExit();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (plat::rt::ExitStatus{0, 0})) << d.err();
  auto summary = summaryOf(d.out());
  ASSERT_TRUE(summary) << d.out();
  EXPECT_EQ(summary->displays, (std::vector<int64_t>{a, b}));
  EXPECT_GT(summary->frames, 0);
}

TEST(DrawerProgram, EitherStopSignalEndsItCleanlyWhileDrawingOrWaiting) {
  struct Case {
    int signo;
    bool drawing;  // else waiting for a Pelio display that never comes
  };
  for (Case c : {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGTERM, false}, Case{SIGINT, false}}) {
    SCOPED_TRACE(std::string(strsignal(c.signo)) + (c.drawing ? " while drawing" : " while waiting"));
    Drawer d(c.drawing ? std::vector<std::string>{"--size", "64x48"}
                       : std::vector<std::string>{"--display", "pelio", "--wait-seconds", "60"});
    ASSERT_TRUE(waitFor([&] { return d.readyForSignals(); }));
    if (c.drawing) {
      ASSERT_TRUE(d.waitWindowOn(plat::desk::mainDisplay()));
    }
    d.signal(c.signo);
    auto end = d.waitExit();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, (plat::rt::ExitStatus{0, 0})) << d.err();
    auto summary = summaryOf(d.out());
    ASSERT_TRUE(summary) << d.out();
    EXPECT_EQ(summary->displays.size(), c.drawing ? 1u : 0u);
    EXPECT_EQ(summary->frames > 0, c.drawing);
    EXPECT_TRUE(noDrawerWindows());
    EXPECT_EQ(d.err(), "");
  }
}

TEST(DrawerProgram, FailsWithAReasonWhenItsDisplayGoesOrNeverComes) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> args;  // may add displays first
    std::function<void(Drawer&)> act;                // once the program runs
    const char* reason;
    size_t displaysUsed;
  };
  auto other = [] {
    return plat::desk::admin::addForeignVirtual(0x10AC, 0x4100, 9, std::nullopt, "Other");
  };
  auto removeItsDisplay = [](Drawer& d) {
    std::optional<WindowInfo> w;
    ASSERT_TRUE(waitFor([&] { return (w = d.window()).has_value(); }));
    EXPECT_TRUE(plat::desk::admin::removeDisplay(w->display));
  };
  const std::vector<Case> cases = {
      {"the main display is unplugged", [] { return std::vector<std::string>{}; }, removeItsDisplay,
       "went off line", 1},
      {"a display by number is unplugged",
       [&] { return std::vector<std::string>{"--display", std::to_string(other())}; },
       removeItsDisplay, "went off line", 1},
      {"a display by number is not there", [] { return std::vector<std::string>{"--display", "4242"}; },
       [](Drawer&) {}, "not on line", 0},
      {"no Pelio display comes", [] { return std::vector<std::string>{"--display", "pelio", "--wait-seconds", "0.3"}; },
       [](Drawer&) {}, "no Pelio display", 0},
      {"no next Pelio display comes",
       [] {
         addPelioDisplay(3);
         return std::vector<std::string>{"--display", "pelio", "--wait-seconds", "0.3"};
       },
       [](Drawer& d) {
         std::optional<WindowInfo> w;
         ASSERT_TRUE(waitFor([&] { return (w = d.window()).has_value(); }));
         EXPECT_TRUE(plat::desk::admin::terminateVirtual(w->display));
       },
       "no Pelio display", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(plat::desk::admin::reset());
    std::vector<std::string> args = c.args();
    args.insert(args.end(), {"--size", "64x48"});
    Drawer d(args);
    ASSERT_TRUE(d.started());
    c.act(d);
    auto end = d.waitExit();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, (plat::rt::ExitStatus{1, 0})) << d.err();
    EXPECT_NE(d.err().find(c.reason), std::string::npos) << d.err();
    auto summary = summaryOf(d.out());
    ASSERT_TRUE(summary) << d.out();
    EXPECT_EQ(summary->displays.size(), c.displaysUsed);
    EXPECT_TRUE(noDrawerWindows());
  }
}

TEST(DrawerProgram, BadArgumentsGiveTheUsageAndStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--fps", "0"},       {"--fps", "-1"},         {"--size", "big"},
      {"--display", "nowhere"}, {"--seconds"},       {"--wait-seconds", "x"},
      {"--what"},           {"stray"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    Drawer d(args);
    auto end = d.waitExit();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, (plat::rt::ExitStatus{2, 0}));
    EXPECT_NE(d.err().find(kDrawerUsage), std::string::npos) << d.err();
    EXPECT_EQ(d.out(), "");
  }
  EXPECT_TRUE(noDrawerWindows());
}

}  // namespace
}  // namespace pelio::peers
