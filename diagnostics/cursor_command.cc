/*
 * Measures how pointer movement shows up in captured frames and how quickly a poll notices a new
 * cursor shape. cmdCursor checks the arguments, then sets up a virtual display, a watchdog and the
 * motion helper in a CursorRun, whose destructor undoes them on every return. Two capture passes
 * follow, one without the cursor and one with it, and then the shape phase, so the pointer warps
 * of one step never overlap those of the next. The capture passes share phase labels with the
 * frame log, which lets the counting pick out the rows of the movement.
 */
#include "diagnostics/cursor_command.h"

#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <utility>

#include "agent/build_id.h"
#include "agent/ensure_dir.h"
#include "agent/json_output.h"
#include "agent/paths.h"
#include "agent/time_base.h"
#include "agent/watchdog.h"
#include "diagnostics/capturer.h"
#include "diagnostics/cursor_poll.h"
#include "diagnostics/frame_status_name.h"
#include "diagnostics/motion_app.h"
#include "diagnostics/pct.h"
#include "diagnostics/ps_shared.h"
#include "display/virtual_display.h"
#include "platform/desktop/cursor.h"
#include "platform/desktop/displays.h"
#include "platform/runtime/main_loop.h"
#include "session/session_args.h"
#include "stream/capture_options.h"
#include "stream/capture_start_settings.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

constexpr double kWatchdogMarginSeconds = 90;
constexpr double kHelperMarginSeconds = 60;
constexpr double kStillBeforeSeconds = 1;
constexpr double kStillAfterSeconds = 0.5;
// Written to the log's phase column through setPhase(); framesDuringMovement() selects its rows by
// this value, so the two must stay the same.
constexpr int8_t kPhaseMoving = 1;
constexpr int8_t kPhaseAfter = 2;

// What the command made, released in the order of its ending: the helper,
// then the pointer back home, the display, the watchdog.
struct CursorRun {
  plat::Point home;
  std::shared_ptr<VirtualDisplay> display;
  std::unique_ptr<Watchdog> watchdog;
  std::unique_ptr<MotionApp> helper;

  ~CursorRun() {
    helper.reset();
    // The watchdog is made only after the display, and the pointer is not warped before it exists,
    // so without a display nothing is left to undo.
    if (!display) return;
    plat::desk::warpPointer(home);
    display->destroy();
    // Cancelled last, so the watchdog still covers the helper's end and the display's removal.
    if (watchdog) watchdog->cancel();
  }
};

plat::Dict failure(std::string text) { return {{"error", std::move(text)}}; }

// About 8.33 ms. The loops sleep a fixed time after their work instead of aiming at a deadline, so
// a loop lasts somewhat longer than the seconds asked for.
void sleepOneStep() { sleepSeconds(1 / kCursorStepsPerSecond); }

plat::Dict exclusionPass(uint32_t displayID, const plat::desk::Mode& mode, plat::Point centre, double seconds,
                         bool showsCursor) {
  CaptureOptions opts;
  opts.width = mode.pixelWidth;
  opts.height = mode.pixelHeight;
  opts.showsCursor = showsCursor;
  auto capture = Capturer::create(opts, kCursorLogRows);
  // With this off, recordComplete() skips reading the frame code, which this measurement has no
  // use for.
  capture->setReadCode(false);
  // A failed start becomes this pass's entry in the result; the command still goes on to the next
  // pass and the shape phase.
  if (auto error = capture->start(displayID)) return {{"showsCursor", showsCursor}, {"error", error->description()}};

  plat::desk::warpPointer(centre);
  // The pointer rests at the centre first, so frames caused by the jump there come before the rows
  // labelled as movement.
  sleepSeconds(kStillBeforeSeconds);
  capture->setPhase(kPhaseMoving);
  // One turn every 120 steps, starting to the right of the centre; y grows
  // downward, so the pointer turns clockwise on the screen.
  const int64_t steps = cursorSteps(seconds);
  for (int64_t k = 0; k < steps; ++k) {
    // For 5 seconds there are 600 steps, so five turns. Step 0 is at angle 0, 200 points right of
    // the centre; step 30 is at pi/2, 200 points below it.
    const double angle = static_cast<double>(k) * std::numbers::pi / 60;
    plat::desk::warpPointer(
        {centre.x + kCursorCircleRadiusPt * std::cos(angle), centre.y + kCursorCircleRadiusPt * std::sin(angle)});
    sleepOneStep();
  }
  // Relabels before the closing wait, so that frames arriving after the last step are not counted
  // as movement.
  capture->setPhase(kPhaseAfter);
  sleepSeconds(kStillAfterSeconds);
  capture->stop();
  // The seconds are those asked for, not measured. The log is read here, after stop().
  return {{"showsCursor", showsCursor},
          {"moveSeconds", seconds},
          {"framesDuringMovement", framesDuringMovement(capture->log())}};
}

plat::Dict shapePhase(MotionApp& helper, plat::Point centre, const CursorArgs& args) {
  plat::desk::warpPointer(centre);
  helper.setControl(kPSControlCursor);
  // Made, polled, read and dropped on the main thread; this task only
  // holds it between hops.
  std::unique_ptr<CursorPoll> poll;
  // The lambdas capture locals by reference and their effects are used on the next line, so this
  // relies on onMain() returning only after the lambda has run.
  plat::rt::onMain([&] { poll = std::make_unique<CursorPoll>(); });
  // Taken before the first poll, so sets the helper made earlier are not counted.
  uint32_t last = loadCursorSetCount(*helper.shm());
  int64_t sets = 0;
  const int64_t polls = cursorSteps(args.seconds);
  for (int64_t k = 0; k < polls; ++k) {
    plat::rt::onMain([&] { poll->once(); });
    // Counts polls that found a new value, not the sets themselves: if the helper sets two shapes
    // between polls, this adds one. Comparing for inequality also keeps working when the 32-bit
    // count wraps to 0.
    if (uint32_t count = loadCursorSetCount(*helper.shm()); count != last) {
      ++sets;
      last = count;
    }
    sleepOneStep();
  }
  plat::Dict record{{"polls", polls}, {"motionAppCursorSets", sets}, {"activatedMotionApp", args.activate}};
  plat::rt::onMain([&] {
    plat::Dict shapes;
    for (const auto& [text, count] : poll->shapes()) shapes[text] = count;
    record["seedChanges"] = poll->seedChanges();
    record["imageFingerprintChanges"] = poll->fpChanges();
    record["distinctShapesSeen"] = std::move(shapes);
    record["costUs"] = plat::Dict{{"CGSCurrentCursorSeed", pct(poll->seedCost())},
                                  {"NSCursor.currentSystem", pct(poll->curCost())},
                                  {"fingerprint", pct(poll->fpCost())}};
    // Destroyed inside the hop, as the poll must not outlive its use on the main thread; leaving
    // it to the end of the function would destroy it on this task's thread.
    poll.reset();
  });
  return record;
}

// Includes the origin, because pointer positions are global: bounds at (1920, 0) of 1000 by 800
// give (2420, 400).
plat::Point midpoint(const plat::Rect& r) { return {r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2}; }

}  // namespace

std::variant<CursorArgs, std::string> parseCursorArgs(const plat::Dict& args) {
  const SessionArgs given(args);
  CursorArgs a;
  a.raw = args;
  a.seconds = given.floating("seconds", a.seconds);
  // The steps and deadlines derive from it: a value out of range would
  // make their conversions undefined, and a huge one a run of years.
  if (!std::isfinite(a.seconds) || a.seconds < 0 || a.seconds > kCursorMaxSeconds)
    return std::string(kCursorBadSeconds);
  // A missing flag leaves the default from CursorArgs in place.
  a.activate = given.flag("activate").value_or(a.activate);
  a.vd = given.object("vd");
  return a;
}

// 0.5 gives 60 steps, 0.005 gives 0 (0.6 truncated), and the upper limit of 600 gives 72000, far
// inside the integer range.
int64_t cursorSteps(double seconds) { return static_cast<int64_t>(std::trunc(seconds * kCursorStepsPerSecond)); }

// The second argument picks the overload from frame_status_name.h; with the status alone this
// function would call itself.
std::string frameStatusName(int8_t status) { return frameStatusName(status, "s"); }

plat::Dict framesDuringMovement(const FrameLog& log) {
  std::map<std::string, int64_t> counts;
  for (int64_t r = 0; r < log.n(); ++r) {
    const auto row = static_cast<size_t>(r);
    // A name first seen starts from 0, so the result holds just the statuses that occurred and is
    // empty when no row was labelled as movement.
    if (log.phase[row] == kPhaseMoving) ++counts[frameStatusName(log.status[row])];
  }
  plat::Dict out;
  for (const auto& [name, count] : counts) out[name] = count;
  return out;
}

plat::Dict cmdCursor(const plat::Dict& rawArgs, const std::string& id, std::function<bool()> parentHasExited) {
  auto parsed = parseCursorArgs(rawArgs);
  if (auto* error = std::get_if<std::string>(&parsed)) return failure(*error);
  const CursorArgs& args = std::get<CursorArgs>(parsed);
  // Made once the arguments are accepted but before the display, so a later failure leaves the
  // directory behind without a summary.
  const fs::path dir = Paths::results() / id;
  ensureDir(dir);
  plat::Dict result{{"args", args.raw}, {"build", buildID()}};
  // An empty std::function would throw when called, so it is replaced by one that reports the
  // parent as still there.
  if (!parentHasExited) parentHasExited = [] { return false; };

  CursorRun run;
  // Read before anything moves the pointer; if the location is unknown, the pointer ends at (0,
  // 0).
  run.home = plat::desk::pointerLocation().value_or(plat::Point{0, 0});
  run.display = VirtualDisplay::create(VDConfig(args.vd));
  if (!run.display) return failure(std::string(kCursorNoDisplay));
  // The factor 3 covers the two passes and the shape phase. With 5 seconds the watchdog gets 105 s
  // and the helper below 75 s, so the helper's time runs out first.
  run.watchdog = std::make_unique<Watchdog>(args.seconds * 3 + kWatchdogMarginSeconds, "cursor " + id);
  result["display"] = run.display->settle(CaptureStartSettings::settleSeconds, std::move(parentHasExited));
  const uint32_t displayID = run.display->id();
  const std::optional<plat::desk::Mode> mode = plat::desk::currentMode(displayID);
  if (!mode) return failure(std::string(kCursorNoMode));

  auto made = MotionApp::create(displayID, dir / "motion.log", args.activate,
                                args.seconds * 3 + kHelperMarginSeconds, {});
  if (auto* error = std::get_if<plat::Error>(&made)) return failure(std::string(kCursorMotionApp) + error->description());
  run.helper = std::move(std::get<std::unique_ptr<MotionApp>>(made));
  result["motionReady"] = run.helper->waitReady();

  const plat::Point centre = midpoint(plat::desk::bounds(displayID));
  // Elements of a braced list are evaluated from left to right, so the pass without the cursor
  // finishes before the one with it starts.
  result["exclusion"] = plat::Array{exclusionPass(displayID, *mode, centre, args.seconds, false),
                                    exclusionPass(displayID, *mode, centre, args.seconds, true)};
  plat::Dict shape = shapePhase(*run.helper, centre, args);
  // Ends the shape setting before the result is written and the helper stopped.
  run.helper->setControl(kPSControlIdle);
  result["shape"] = std::move(shape);
  writeJSON(plat::Value(result), dir / "summary.json");
  run.helper->stop();
  return result;
}

}  // namespace pelio
