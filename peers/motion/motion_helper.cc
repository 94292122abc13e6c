/*
 * Maps the agent's shared-memory file, puts a window on the chosen display and serves the control
 * word found in the mapping until something tells it to leave. The work is split between two
 * threads. The display link's thread runs Refresher, which publishes refreshes and, as control
 * asks, draws frames or sets the cursor; the calling thread watches for quit, the time limit,
 * signals and the loss of the display. They meet in the mapping and in the `leaving` flag. The
 * idle picture and the geometry are in place before the link starts, and the ready word comes
 * after that.
 */
#include "peers/motion/motion_helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "diagnostics/ps_shared.h"
#include "peers/drawer/own_window.h"
#include "peers/motion/motion_faults.h"
#include "peers/motion/motion_picture.h"
#include "platform/clock/clock.h"
#include "platform/core/unique_fd.h"
#include "platform/desktop/cursor.h"
#include "platform/desktop/display_link.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/window.h"

namespace pelio::peers {
namespace {

using Clock = std::chrono::steady_clock;
using plat::desk::DisplayId;
using plat::desk::WindowNumber;

// How often the watching thread looks at control, time and signals: well
// inside the half second a quit may take.
constexpr auto kWatchStep = std::chrono::milliseconds(10);
// How long a display without a current mode is waited for.
constexpr auto kModeWait = std::chrono::seconds(10);
// The commit delay is slept in steps this long, so a quit cuts it short.
constexpr auto kDelayStep = std::chrono::milliseconds(5);

// Flushed line by line, so whoever reads the output through a pipe sees each line when it happens
// and not at exit.
void say(std::FILE* out, const std::string& line) {
  std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
}

struct Unmap {
  void operator()(PSShared* p) const { ::munmap(p, kPSFileBytes); }
};
using SharedMapping = std::unique_ptr<PSShared, Unmap>;

// The agent's file as it made it, or why not. Never created, truncated or
// followed through a symlink: a helper must not invent the agent's file.
SharedMapping openShared(const std::string& path, std::string& why) {
  plat::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    why = "cannot open " + path;
    return nullptr;
  }
  struct stat st {};
  // The exact size matters before mapping: touching a page beyond the end of a shorter file would
  // raise SIGBUS.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != kPSFileBytes) {
    why = path + " is not a regular file of " + std::to_string(kPSFileBytes) + " bytes";
    return nullptr;
  }
  // MAP_SHARED makes stores here visible to the agent. The mapping outlives the descriptor, which
  // closes on return.
  void* base = ::mmap(nullptr, kPSFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) {
    why = "cannot map " + path;
    return nullptr;
  }
  // Owned from here on, so a mismatch below unmaps it again.
  SharedMapping m(static_cast<PSShared*>(base));
  if (!magicAndVersionMatch(*m)) {
    why = path + " has the wrong magic or version";
    return nullptr;
  }
  return m;
}

// Pixels per point: 3840 pixels over 1920 points gives 2. A mode without a point width counts as
// 1.
double scaleOf(const plat::desk::Mode& m) {
  return m.pointWidth > 0 ? static_cast<double>(m.pixelWidth) / m.pointWidth : 1.0;
}

// The inset is capped so that at least one point of height remains: on a display 1080 points high,
// an inset of 2000 becomes 1079 and the window is 1 point high.
plat::Rect windowBounds(const plat::Rect& display, double insetTopPt) {
  double inset = std::min(insetTopPt, std::max(0.0, display.size.height - 1));
  return {{display.origin.x, display.origin.y + inset}, {display.size.width, display.size.height - inset}};
}

// Everything the display link's callbacks do. Made before the link starts,
// then touched only on the link's thread (apart from `leaving`).
class Refresher {
 public:
  // The mapping, the options and the flag are kept by reference and must outlive this object. The
  // scale of 1 given to picture_ is a placeholder that reshape() replaces at once.
  Refresher(PSShared& shm, DisplayId display, WindowNumber window, const MotionOptions& o, const MotionFaults& f,
            const std::atomic<bool>& leaving)
      : shm_(shm), display_(display), window_(window), options_(o), next_(f.startCounter), jump_(f.jump),
        leaving_(leaving), picture_(1, o.insetTopPt) {
    reshape();
  }

  // The picture before the first frame, from the watching thread before
  // the link starts.
  void drawIdle() {
    if (auto s = plat::desk::surface(window_)) {
      picture_.drawIdle(*s);
      plat::desk::commit(window_);
    }
  }

  void onRefresh(uint64_t nowTicks, uint64_t outTicks) {
    // Read before anything else, so the published arrival time does not include the work done
    // below.
    const uint64_t arrive = plat::clock::now();
    // While the stall knob is on, vsyncs_ stands still too, so counting later resumes without a
    // gap. Control is served either way.
    if (!motionFaultOn(kVsyncStallKnob)) publishRefresh(shm_, vsyncs_++, nowTicks, arrive);
    // Quit falls into the default case: ending the process is left to the watching thread.
    switch (loadControl(shm_)) {
      case kPSControlMove:
        drawFrame(arrive, nowTicks, outTicks);
        break;
      case kPSControlCursor:
        setCursorShape();
        break;
      default:
        break;
    }
  }

 private:
  // The window follows its display's size; a new size clears the surface.
  void reshape() {
    bounds_ = plat::desk::bounds(display_);
    auto mode = plat::desk::currentMode(display_);
    double scale = mode ? scaleOf(*mode) : 1.0;
    picture_ = MotionPicture(scale, options_.insetTopPt);
    shapes_[0] = cursorShape(0, scale);
    shapes_[1] = cursorShape(1, scale);
    // With no published counter, the next frame is drawn whole.
    published_.reset();
  }

  // The counter moves on only after a successful commit. A missing surface or a failed commit
  // leaves next_ as it was, so the next refresh under the move control tries the same counter
  // again and the record stream shows no gap.
  void drawFrame(uint64_t cbStart, uint64_t linkTs, uint64_t linkTarget) {
    // Empty bounds mean the display has no mode at the moment; the window then keeps its old size.
    if (plat::Rect now = plat::desk::bounds(display_); now != bounds_ && !now.isEmpty()) {
      reshape();
      plat::desk::setBounds(window_, windowBounds(bounds_, options_.insetTopPt));
    }
    auto s = plat::desk::surface(window_);
    if (!s) return;
    // Someone else's resize or commit since ours: the back buffer is not
    // our last frame, so draw it whole.
    auto info = plat::desk::window(window_);
    if (!info || info->commitCount != ownCommits_) published_.reset();
    const uint64_t c = next_;
    auto dirty = picture_.draw(*s, c, published_);
    // Placed between drawing and commit, so the delay shows up in the committed time of the
    // record.
    waitCommitDelay();
    if (!plat::desk::commit(window_, dirty)) {
      published_.reset();
      return;
    }
    const uint64_t committed = plat::clock::now();
    published_ = c;
    // Worked out from the count read before drawing, not read again. If that was 7, this stores 8;
    // a foreign commit in between brings the real count to 9, and the next frame sees the
    // difference and draws whole.
    ownCommits_ = info ? info->commitCount + 1 : 0;
    PSFrameRecord r{c, cbStart, committed, linkTs, linkTarget};
    // Published after the commit, so a record stands for a frame that was really handed over. With
    // the bad-slot knob on, the record still says c but is filed under c + 1.
    publishFrameRecord(shm_, r, motionFaultOn(kBadSlotKnob) ? c + 1 : c);
    // With a start of 1 and a jump of 5 the counters run 1, 7, 8, 9.
    next_ = c + 1 + jump_;
    jump_ = 0;  // once, after the first frame
  }

  void waitCommitDelay() const {
    if (options_.commitDelayMs <= 0) return;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double, std::milli>(options_.commitDelayMs));
    // The flag is looked at before each short sleep. Stopping the link waits for this callback, so
    // one long sleep would hold up the exit for the entire delay.
    while (!leaving_.load(std::memory_order_acquire)) {
      auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return;
      std::this_thread::sleep_for(std::min<Clock::duration>(left, kDelayStep));
    }
  }

  void setCursorShape() {
    // Alternates between the two shapes. cursorSets_ grows only on success, so a failed set is
    // tried again with the same shape.
    const CursorShape& shape = shapes_[motionFaultOn(kSameShapeKnob) ? 0 : cursorSets_ % 2];
    plat::Size size{shape.sizePt, shape.sizePt};
    if (plat::desk::setCursor(shape.rgba.data(), shape.widthPx, shape.heightPx, size, {0, 0})) {
      ++cursorSets_;
      countCursorSet(shm_);
    }
  }

  PSShared& shm_;
  const DisplayId display_;
  const WindowNumber window_;
  const MotionOptions& options_;
  uint64_t next_;
  uint64_t jump_;
  const std::atomic<bool>& leaving_;
  MotionPicture picture_;
  CursorShape shapes_[2];
  plat::Rect bounds_;
  uint64_t vsyncs_ = 0;
  uint64_t cursorSets_ = 0;
  std::optional<uint64_t> published_;  // the counter this surface published last
  uint64_t ownCommits_ = 0;            // the window's commit count after our last commit
};

}  // namespace

// The order of the locals matters: they are destroyed in reverse, so the refresher goes before the
// flag, the window and the mapping it refers to. Quitting by control, time or signal returns 0.
int runMotionHelper(const MotionOptions& o, StopSignals& stop, std::FILE* out) {
  const auto start = Clock::now();
  // Without a limit the end is the largest time point, so the comparisons and std::min calls below
  // need no special case.
  const auto end = o.maxSeconds ? start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(*o.maxSeconds))
                                : Clock::time_point::max();
  std::string why;
  SharedMapping shm = openShared(o.shmPath, why);
  if (!shm) {
    say(out, "PelioSpikeMotion: " + why);
    return kMotionBadFile;
  }
  const MotionFaults faults = readMotionFaults();
  if (!faults.ignored.empty()) say(out, "PelioSpikeMotion: knobs not understood: " + faults.ignored);

  const DisplayId display = o.displayId;
  // A display that is still settling has no mode yet; it gets a while.
  const auto modeDeadline = std::min(end, start + kModeWait);
  while (plat::desk::bounds(display).isEmpty()) {
    // An offline display fails at once; one that is online but has no bounds yet is looked at
    // again until the deadline.
    if (!plat::desk::isOnline(display) || Clock::now() >= modeDeadline) {
      say(out, "PelioSpikeMotion: display " + std::to_string(display) + " is not on line with a mode");
      return 1;
    }
    if (!stop.sleepUntil(Clock::now() + kWatchStep)) {
      say(out, kQuitBySignal + std::to_string(stop.signal()));
      return 0;
    }
  }
  const plat::Rect screen = plat::desk::bounds(display);
  const auto mode = plat::desk::currentMode(display);
  const double scale = mode ? scaleOf(*mode) : 1.0;

  plat::desk::WindowSpec spec;
  spec.ownerPID = static_cast<int32_t>(getpid());
  spec.ownerName = kMotionOwnerName;
  spec.display = display;
  spec.boundsPt = windowBounds(screen, o.insetTopPt);
  spec.layer = o.windowLevel();
  spec.alpha = o.alpha;
  spec.opaque = o.opaque;
  OwnWindow window(spec);
  if (window.number() == 0) {
    say(out, "PelioSpikeMotion: cannot make a window on display " + std::to_string(display));
    return 1;
  }
  if (o.activate) plat::desk::orderFront(window.number());

  std::atomic<bool> leaving{false};
  Refresher refresher(*shm, display, window.number(), o, faults, leaving);
  refresher.drawIdle();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Stored before the ready word, so an agent that waits for ready finds the geometry and the
  // window number filled in.
  storeGeometry(*shm,
                faults.geometryNaN ? PSGeometry{nan, nan, nan}
                                   : PSGeometry{screen.size.width, screen.size.height, scale},
                window.number());

  auto created = plat::desk::DisplayLink::create(display);
  if (!created.link || created.link->start([&](uint64_t nowTicks, uint64_t outTicks) {
        refresher.onRefresh(nowTicks, outTicks);
      }) != plat::kStatusOK) {
    say(out, "PelioSpikeMotion: no display link for display " + std::to_string(display));
    return 1;
  }
  // The link stops (and its callback has returned) before the window and
  // the mapping go, whichever way this returns.
  struct StopLink {
    plat::desk::DisplayLink& link;
    std::atomic<bool>& leaving;
    ~StopLink() {
      // Set before stop(), so a callback sitting in its commit delay gives up within one step
      // instead of keeping stop() waiting.
      leaving.store(true, std::memory_order_release);
      link.stop();
    }
  } stopLink{*created.link, leaving};

  // The link is already running here, so refreshes may have been published although the ready word
  // has not been stored.
  if (faults.exitBeforeReady) {
    say(out, "PelioSpikeMotion: exiting before ready with " + std::to_string(*faults.exitBeforeReady));
    return *faults.exitBeforeReady;
  }
  say(out, "PelioSpikeMotion pid " + std::to_string(getpid()) + " display " + std::to_string(display) + " window " +
               std::to_string(window.number()) + " content " + o.content);
  std::optional<Clock::time_point> readyAt;
  switch (faults.ready) {
    case ReadyFault::none:
      storeReady(*shm, 1);
      say(out, "ready");
      break;
    case ReadyFault::two:
      storeReady(*shm, 2);
      say(out, "ready word 2");
      break;
    case ReadyFault::delay:
      // Only a deadline is noted. The loop below stores the ready word when it passes, so quit,
      // the time limit and signals still work during the delay.
      readyAt = Clock::now() + std::chrono::milliseconds(faults.readyDelayMs);
      break;
    case ReadyFault::never:
      say(out, "never ready");
      break;
  }

  bool saidIgnoringQuit = false;
  for (;;) {
    const auto now = Clock::now();
    if (readyAt && now >= *readyAt) {
      storeReady(*shm, 1);
      say(out, "ready");
      readyAt.reset();
    }
    // Checked before the time limit, so when both hold the output names the control quit.
    if (loadControl(*shm) == kPSControlQuit) {
      // Asked on each pass while control says quit, so every pass uses up one use: a knob set for
      // three uses holds the quit off for about 30 ms.
      if (!motionFaultOn(kIgnoreQuitKnob)) {
        say(out, kQuitByControl);
        return 0;
      }
      // Said once, as this point is reached again every 10 ms.
      if (!saidIgnoringQuit) say(out, kIgnoringQuit);
      saidIgnoringQuit = true;
    }
    if (now >= end) {
      say(out, kQuitByTime);
      return 0;
    }
    if (!plat::desk::isOnline(display)) {
      say(out, "PelioSpikeMotion: display " + std::to_string(display) + " went off line");
      return 1;
    }
    // Wakes at the time limit if that comes before the next step, so the limit is not overrun by a
    // step. A false result means a signal came.
    if (!stop.sleepUntil(std::min(end, now + kWatchStep))) {
      // Only SIGTERM can be ignored; another signal ends the run even with the knob on.
      if (stop.signal() == SIGTERM && motionFaultOn(kIgnoreTermKnob)) {
        say(out, kIgnoringTerm);
        // After resuming, the loop starts again from the top, so control, time and the display are
        // still watched.
        stop.resume();
        continue;
      }
      say(out, kQuitBySignal + std::to_string(stop.signal()));
      return 0;
    }
  }
}

}  // namespace pelio::peers
