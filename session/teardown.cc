// The one teardown of every session that got as far as its display: the
// desktop put back, the virtual display destroyed, moved windows reported,
// the cursor watch, the capture and the encoders stopped under bounded
// waits, the end event written; then the common ending.

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "agent/bounded_queue.h"
#include "agent/flag.h"
#include "agent/log.h"
#include "agent/time_base.h"
#include "agent/watchdog.h"
#include "platform/runtime/global_queue.h"
#include "platform/runtime/main_loop.h"
#include "session/session_state.h"
#include "session/window_lists.h"

namespace pelio {

namespace {

constexpr double kTeardownSeconds = 2;
constexpr double kRestoreSeconds = 0.6;
// Pauses that let the window server rearrange after the display went; with
// the host gone nobody waits for a tidy desktop.
constexpr double kAfterDestroy = 0.15;
constexpr double kAfterSecondRestore = 0.3;
constexpr double kHostGonePause = 0.05;
constexpr double kEncoderFinishSeconds = 0.3;
constexpr double kEncoderPoll = 0.02;
constexpr char kWindowServer[] = "Window Server";

const char* yesNo(bool b) { return b ? "true" : "false"; }

bool hostGone(const SessionState& s) { return s.host.parentHasExited && s.host.parentHasExited(); }

// Step 4: "displayRestored".
bool restoreDisplays(SessionState& s) {
  if (!s.vd) return true;
  s.result["restore"] = restoreSaved(s.restoreQueue, s.saved);
  s.vd->destroy();
  sleepSeconds(hostGone(s) ? kHostGonePause : kAfterDestroy);
  if (!Arrangement::matches(s.saved)) {
    s.result["restoreAfterDestroy"] = restoreSaved(s.restoreQueue, s.saved);
    sleepSeconds(hostGone(s) ? kHostGonePause : kAfterSecondRestore);
  }
  return Arrangement::matches(s.saved);
}

// Step 10: the watch's state belongs to the main thread.
void stopCursorWatch(SessionState& s) {
  if (!s.cursorWatch) return;
  boundedQueue<bool>(plat::rt::mainQueue(), [watch = s.cursorWatch] {
    watch->stop();
    return true;
  });
  s.result["cursorImagesSent"] = s.cursorWatch->sent();
}

// Step 11; false when the pipeline's queue is stuck, and the encoders must
// then be left alone.
bool stopPipeline(SessionState& s) {
  if (!s.pipeline) return true;
  bool answered = s.pipeline->abandonCapture();
  std::optional<plat::Dict> counters =
      boundedQueue<plat::Dict>(s.pipeline->q(), [p = s.pipeline] { return p->counters(); });
  s.result["pipeline"] = counters ? plat::Value(*counters)
                                  : plat::Value(plat::Dict{{"error", SessionText::kPipelineDeadline}});
  return answered;
}

// Step 12: the compression sessions may take their time; the task waits
// 0.3 s at most and the finishing goes on without it.
void finishEncoders(SessionState& s) {
  if (!s.encoders) return;
  auto done = std::make_shared<Flag>();
  plat::rt::globalQueue(plat::rt::Qos::defaultQos).async([enc = s.encoders, done] {
    enc->finish();
    done->set();
  });
  const uint64_t deadline = now() + secondsToTicks(kEncoderFinishSeconds);
  while (!done->isSet() && now() < deadline) sleepSeconds(kEncoderPoll);
  if (!done->isSet()) s.stage(SessionText::kEncoderBackground);
}

}  // namespace

plat::Dict restoreSaved(const plat::rt::Queue& queue, const SavedArrangement& saved) {
  std::optional<plat::Dict> r =
      boundedQueue<plat::Dict>(queue, kRestoreSeconds, [saved] { return Arrangement::restore(saved, false); });
  if (r) return std::move(*r);
  return {{"error", SessionText::kRestoreDeadline}};
}

plat::Array otherWindowsMoved(const plat::Array& before, const plat::Array& after, int64_t ourPid) {
  plat::Array moved;
  for (plat::Value& w : movedWindows(before, after, {ourPid})) {
    const plat::Value* owner = w.find("owner");
    if (owner && owner->asString() && *owner->asString() == kWindowServer) continue;
    moved.push_back(std::move(w));
  }
  return moved;
}

plat::Dict finish(SessionState& s) {
  Watchdog teardown(kTeardownSeconds, SessionText::kTeardownWatchdog);
  s.watchdogSlot->cancel();
  s.stage("failure/end: " + s.endText);

  const bool restored = restoreDisplays(s);
  s.result["displayRestored"] = restored;
  s.result["arrangementAfter"] = Arrangement::describe();
  s.result["otherWindowsChecked"] = static_cast<int64_t>(s.windowsBefore.size());
  s.result["otherWindowsMoved"] = otherWindowsMoved(s.windowsBefore, windowSnapshot(), getpid());
  if (restored) Arrangement::clear();
  s.stage(std::string("arrangement restored matches=") + yesNo(restored));

  stopCursorWatch(s);
  if (stopPipeline(s)) finishEncoders(s);
  if (s.timeLimitWatchdog) s.timeLimitWatchdog->cancel();

  const double seconds = s.wallSeconds();
  const auto whole = static_cast<int64_t>(std::trunc(seconds));
  s.result["end"] = s.endText;
  s.result["seconds"] = seconds;
  if (s.host.emit)
    s.host.emit(SessionText::kEndEvent, plat::Dict{{"session", s.id},
                                                   {"seconds", whole},
                                                   {"end", s.endText},
                                                   {"displayRestored", restored}});
  log("session " + s.id + " ended after " + std::to_string(whole) + " s: " + s.endText +
      "; display restored: " + yesNo(restored));
  teardown.cancel();
  return s.result;
}

void finalCleanUp(SessionState& s) {
  if (s.link) s.link->finish();
  std::error_code ec;
  std::filesystem::remove(s.cancelFile, ec);
}

void commonEnding(SessionState& s) {
  s.ticker.stop();
  if (s.events) s.events->finish();
  finalCleanUp(s);
  if (s.startupWatchdog) s.startupWatchdog->cancel();
}

}  // namespace pelio
