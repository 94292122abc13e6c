#include "session/session_command.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "agent/build_id.h"
#include "agent/json_output.h"
#include "agent/log.h"
#include "agent/paths.h"
#include "agent/time_base.h"
#include "display/vd_config.h"
#include "platform/desktop/cursor.h"
#include "platform/desktop/displays.h"
#include "platform/runtime/main_loop.h"
#include "session/session_state.h"
#include "session/window_lists.h"
#include "stream/capture_start_settings.h"

namespace pelio {

namespace {

// The time limit's watchdog must never fire early or overflow its deadline:
// a negative limit waits as 0 would, a huge one is held where the deadline
// arithmetic is exact; the loop still compares against the value as given.
constexpr double kLongestTimeLimit = 1e7;
constexpr double kTimeLimitMargin = 120;
constexpr double kStartupMargin = 2;
// Connecting gives up after this much of the start-up budget.
constexpr double kLinkSeconds = 1;
// 3840 × 2400: a still buffer always holds a picture of that size.
constexpr int64_t kMinStillPixels = 9'216'000;

const char* yesNo(bool b) { return b ? "true" : "false"; }

std::function<void(const std::string&)> makeStage(const std::string& id, uint64_t startTicks) {
  return [id, startTicks](const std::string& text) {
    char seconds[48];
    std::snprintf(seconds, sizeof seconds, "%.3f", ticksToNs(now() - startTicks) / 1e9);
    log("session " + id + " +" + seconds + " s: " + text);
  };
}

// The agent first, then the link's closing, then the host's cancel file,
// every call afresh.
std::function<bool()> makeCancelled(std::function<bool()> parentHasExited, std::shared_ptr<Flag> stop,
                                    std::filesystem::path cancelFile) {
  return [parentHasExited = std::move(parentHasExited), stop = std::move(stop), cancelFile = std::move(cancelFile)] {
    if (parentHasExited && parentHasExited()) return true;
    if (stop->isSet()) return true;
    std::error_code ec;
    return std::filesystem::exists(cancelFile, ec);
  };
}

// What is left of the start-up budget, at most `cap`.
double budgetLeft(const SessionState& s, double cap) { return std::min(std::max(s.seconds - s.elapsed(), 0.0), cap); }

// Steps 3 and 4 of the start-up: the start is taken by the state itself.
void beginRun(SessionState& s) {
  s.startupWatchdog = std::make_unique<Watchdog>(s.seconds + kStartupMargin, SessionText::kStartupWatchdog);
  s.options.queueDepth = s.args.integer("queueDepth", SessionDefaults::queueDepth);
  s.options.minFrameInterval = s.args.floating("minFrameInterval", SessionDefaults::minFrameInterval);
  s.options.showsCursor = s.args.boolean("showsCursor", SessionDefaults::showsCursor);
  s.result = {{"args", s.args.dict()}, {"build", buildID()}, {"arrangementBefore", Arrangement::describe()}};
  s.windowsBefore = windowSnapshot();
}

plat::Dict vdSettings(const SessionState& s) {
  plat::Dict vd = s.args.object("vd");
  if (vd.find("name") == vd.end()) vd["name"] = "Pelio";
  return vd;
}

// Steps 8 and 9: the link, with the close and resize callbacks feeding the
// event stream. Those run on the link's threads: they hold the flag and the
// stream by pointer, never the state.
bool openLink(SessionState& s) {
  std::string sock = s.args.text("sock", SessionDefaults::sock);
  s.link = StreamLink::connect(sock, budgetLeft(s, kLinkSeconds), s.cancelled);
  if (!s.link) return false;
  s.events = std::make_shared<EventStream>();
  s.link->setOnResize([events = s.events](plat::Bytes body) { events->put(std::move(body)); });
  s.link->setOnClose([stop = s.stop, events = s.events] {
    stop->set();
    events->finish();
  });
  s.link->startReader();
  return true;
}

bool saveArrangement(SessionState& s) {
  s.saved = SavedArrangement{plat::desk::mainDisplay(), Arrangement::places(), s.id, isoNow()};
  return Arrangement::save(s.saved);
}

// Steps 11 to 14: "existing" only when the main display can be streamed as
// it is; otherwise a virtual display, settled. False when none was made.
bool setUpDisplay(SessionState& s, const plat::Dict& vdJson) {
  uint32_t main = plat::desk::mainDisplay();
  bool existing = s.args.text("arrangement", SessionDefaults::arrangement) == "existing" && main != 0 &&
                  plat::desk::currentMode(main).has_value();
  s.timeLimitWatchdog = std::make_unique<Watchdog>(
      timeLimitWatchdogSeconds(s.args.floating("maxSeconds", SessionDefaults::maxSeconds)), "session " + s.id);
  if (existing) {
    s.displayId = main;
    s.stage("using existing main display id=" + std::to_string(main));
    return true;
  }
  s.vd = VirtualDisplay::create(VDConfig(vdJson));
  if (!s.vd) return false;
  s.displayId = s.vd->id();
  s.stage("vd created id=" + std::to_string(s.displayId) + " applySettings=" + yesNo(s.vd->applied()));
  plat::Dict report = s.vd->settle(budgetLeft(s, CaptureStartSettings::settleSeconds), s.cancelled);
  s.result["display"] = report;
  s.stage("mode setup " + jsonString(plat::Value(report)));
  return true;
}

// No virtual display: the desktop as it was, the file gone once it matches.
plat::Dict noDisplay(SessionState& s) {
  Arrangement::restore(s.saved, false);
  if (Arrangement::matches(s.saved)) Arrangement::clear();
  s.timeLimitWatchdog->cancel();
  finalCleanUp(s);
  s.startupWatchdog->cancel();
  return {{"error", SessionText::kNoDisplay}, {"failure", SessionText::kFailureDisplayMode}};
}

// Step 16. The size comes from the current mode's pixels: the display's
// pixel-count queries answer points on HiDPI modes, which would make the
// buffer too small for a still of a large HiDPI display.
bool mapStillBuffer(SessionState& s) {
  std::optional<std::string> name = s.args.text("stillBuf");
  if (!name) return true;
  int64_t pixels = 0;
  if (auto mode = plat::desk::currentMode(s.displayId))
    pixels = static_cast<int64_t>(mode->pixelWidth) * static_cast<int64_t>(mode->pixelHeight);
  s.stillSlot = StillSlot::create(*name, std::max(pixels, kMinStillPixels) * 4);
  return s.stillSlot != nullptr;
}

// Step 17: stills and 4:4:4 both need BGRA frames; 4:4:4 only with HEVC and
// without stills.
void choosePixelFormat(SessionState& s) {
  bool hevc = s.args.text("codec", SessionDefaults::codec) == "hevc";
  if (s.stillSlot) {
    s.options.pixelFormat = "BGRA";
    s.chroma444 = false;
  } else if (hevc && s.args.boolean("chroma444", SessionDefaults::chroma444)) {
    s.options.pixelFormat = "BGRA";
    s.chroma444 = true;
  } else {
    s.chroma444 = false;
  }
}

// Steps 15 to 23 and what follows: the run from the display on, through one
// teardown and the common ending.
plat::Dict stream(SessionState& s) {
  s.endText = "?";
  s.restoreQueue = plat::rt::SerialQueue("session.restore");
  if (!mapStillBuffer(s)) {
    s.endText = SessionText::kNoStillBuffer;
    plat::Dict result = finish(s);
    finalCleanUp(s);
    s.startupWatchdog->cancel();
    return result;
  }
  choosePixelFormat(s);
  s.ticker.start(s.events);
  std::error_code ec;
  std::filesystem::remove(s.stopFile, ec);
  s.totalBitrate = s.args.floating("bitrateMbps", SessionDefaults::bitrateMbps) * 1e6;
  if (s.cancelled()) {
    endWith(s, SessionText::kCancelled, true);
  } else {
    s.firstStart = true;
    s.storedConfig.reset();
    if (runConfigurationPass(s) && afterCaptureStart(s)) steadyLoop(s);
  }
  plat::Dict result = finish(s);
  commonEnding(s);
  return result;
}

}  // namespace

void WatchdogSlot::put(std::shared_ptr<SessionWatchdog> watchdog) {
  std::shared_ptr<SessionWatchdog> old;
  {
    std::lock_guard g(lock_);
    old = std::exchange(watchdog_, std::move(watchdog));
  }
}

void WatchdogSlot::cancel() {
  std::shared_ptr<SessionWatchdog> w;
  {
    std::lock_guard g(lock_);
    w = watchdog_;
  }
  if (w) w->cancel();
}

bool WatchdogSlot::expired() const {
  std::shared_ptr<SessionWatchdog> w;
  {
    std::lock_guard g(lock_);
    w = watchdog_;
  }
  return w && w->expired().isSet();
}

SessionState::SessionState(const plat::Dict& a, std::string i, const SessionHost& h)
    : args(a), id(std::move(i)), host(h), startDate(std::chrono::system_clock::now()), startTicks(now()),
      seconds(CaptureStartSettings::seconds()), cancelFile(Paths::ctl() / (id + SessionText::kCancelSuffix)),
      stopFile(Paths::tmp() / SessionText::kStopFileName), stage(makeStage(id, startTicks)),
      cancelled(makeCancelled(host.parentHasExited, stop, cancelFile)) {}

double timeLimitWatchdogSeconds(double maxSeconds) {
  double clamped = maxSeconds >= 0 ? std::min(maxSeconds, kLongestTimeLimit) : 0.0;  // NaN: 0
  return clamped + kTimeLimitMargin;
}

SessionState::~SessionState() { watchdogSlot->put(nullptr); }

double SessionState::elapsed() const { return ticksToNs(now() - startTicks) / 1e9; }

double SessionState::wallSeconds() const {
  return std::chrono::duration<double>(std::chrono::system_clock::now() - startDate).count();
}

void endWith(SessionState& s, std::string text, bool withError, const char* failure) {
  if (withError) s.result["error"] = text;
  if (failure) s.result["failure"] = failure;
  s.endText = std::move(text);
}

bool afterCaptureStart(SessionState& s) {
  if (s.cancelled()) {
    endWith(s, SessionText::kCancelled);
    return false;
  }
  s.link->progress().mark();
  std::function<void()> restore = [] {};
  if (s.vd) restore = [queue = s.restoreQueue, saved = s.saved] { restoreSaved(queue, saved); };
  s.watchdogSlot->put(SessionWatchdog::make(s.pipeline->livenessRef(), SessionWatchdog::idleSeconds, std::move(restore)));
  s.startupWatchdog->cancel();
  if (s.firstStart && s.vd && s.args.text("arrangement", SessionDefaults::arrangement) == "main") {
    plat::Dict report = Arrangement::makeMain(s.displayId);
    s.result["makeMain"] = report;
    s.stage("made main " + jsonString(plat::Value(report)));
  }
  if (s.firstStart) {
    plat::Rect b = plat::desk::bounds(s.displayId);
    plat::desk::warpPointer({b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2});
  }
  s.pipeline->sendPhase(1);
  bool showsCursor = s.args.boolean("showsCursor", SessionDefaults::showsCursor);
  if (s.firstStart && !showsCursor) {
    s.cursorWatch = CursorWatch::make(s.link);
    plat::rt::mainQueue().sync([watch = s.cursorWatch] { watch->start(); });
  }
  log("session " + s.id + ": streaming display " + std::to_string(s.displayId) + " (" +
      std::to_string(s.options.width) + "x" + std::to_string(s.options.height) + ", " +
      std::to_string(s.stripeCount) + " stripe(s), cursor " + yesNo(showsCursor) + ", main " +
      yesNo(s.displayId == plat::desk::mainDisplay()) + ")");
  return true;
}

plat::Dict cmdSession(const plat::Dict& args, const std::string& id, const SessionHost& host) {
  if (host.parentHasExited && host.parentHasExited()) return {{"error", SessionText::kHostGone}};
  std::vector<uint32_t> left = VirtualDisplay::waitForForeignDisplays();
  if (!left.empty()) return VirtualDisplay::leftoverFailure(left);

  SessionState s(args, id, host);
  beginRun(s);
  const plat::Dict vdJson = vdSettings(s);
  if (!openLink(s)) {
    s.startupWatchdog->cancel();
    return {{"error", SessionText::kNoSocket}, {"failure", SessionText::kFailureCaptureStart}};
  }
  if (!saveArrangement(s)) {
    finalCleanUp(s);
    s.startupWatchdog->cancel();
    return {{"error", SessionText::kNoSave}, {"failure", SessionText::kFailureDisplayMode}};
  }
  if (!setUpDisplay(s, vdJson)) return noDisplay(s);
  return stream(s);
}

}  // namespace pelio
