// The steady loop: the next element of the event stream, a resize request
// when it is one, then the end conditions in their fixed order and the
// restart of a capture that stopped.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "agent/json_output.h"
#include "agent/log.h"
#include "agent/time_base.h"
#include "display/vd_config.h"
#include "session/resize_mode.h"
#include "session/session_state.h"
#include "stream/capture_start_failure.h"
#include "stream/capture_start_settings.h"

namespace pelio {

namespace {

constexpr double kRestartPause = 0.1;

enum class Resize { dropped, rebuilt, ended };

bool fileExists(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::exists(file, ec);
}

bool isMainArrangement(const SessionState& s) {
  return s.args.text("arrangement", SessionDefaults::arrangement) == "main";
}

// A mode that took: encoders and pipeline rebuilt through a new pass; a
// failure there puts the display back as it was when the request came.
Resize rebuild(SessionState& s, const ResizeMode& r, VDConfig previous) {
  // The capture pauses now, which must not look like a stall.
  s.watchdogSlot->cancel();
  if (!s.pipeline->abandonCapture()) {
    endWith(s, SessionText::kResizeNoStop);
    return Resize::ended;
  }
  s.encoders->finish();
  // abandonCapture has just shown that the queue answers.
  s.pipeline->q().sync([&s] {
    s.stillRevision = s.pipeline->stillRevision();
    s.totalBitrate = s.encoders->totalBitrate();
  });
  s.options.minFrameInterval = 1.0 / (2 * r.hz);
  if (s.cancelled()) {
    endWith(s, SessionText::kCancelled, true);
    return Resize::ended;
  }
  s.storedConfig = std::move(previous);
  s.firstStart = false;
  if (runConfigurationPass(s) && afterCaptureStart(s)) return Resize::rebuilt;
  return Resize::ended;
}

Resize resize(SessionState& s, const ResizeMode& r) {
  VirtualDisplay& vd = *s.vd;
  VDConfig previous = vd.config();
  if (r.unchanged(previous)) return Resize::dropped;
  if (!vd.resize(VDConfig(r.configDict()))) return Resize::dropped;
  vd.settle(CaptureStartSettings::settleSeconds, s.cancelled);
  if (!vd.wantedModeApplied()) {
    // The stream never stopped: put the display back and carry on.
    vd.resize(previous);
    vd.settle(CaptureStartSettings::settleSeconds, s.cancelled);
    return Resize::dropped;
  }
  return rebuild(s, r, std::move(previous));
}

}  // namespace

std::optional<std::string> endConditionMet(SessionState& s) {
  if (s.watchdogSlot->expired()) {
    s.result["failure"] = SessionText::kFailureStalled;
    return SessionText::kWatchdogEnd;
  }
  if (s.cancelled()) return SessionText::kWithdrawn;
  // The link may have closed since the test above.
  if (s.stop->isSet()) return SessionText::kClosed;
  if (fileExists(s.stopFile)) {
    std::error_code ec;
    std::filesystem::remove(s.stopFile, ec);
    return SessionText::kStopFile;
  }
  if (s.wallSeconds() > s.args.floating("maxSeconds", SessionDefaults::maxSeconds)) return SessionText::kMaxSeconds;
  return std::nullopt;
}

namespace {

// A stopped capture started again on the same pipeline. False when the
// session ends (the sixth stop, or a start that failed).
bool restartCapture(SessionState& s, const std::string& error) {
  int64_t n = ++s.restartCount;
  log("session " + s.id + ": capture stopped (" + error + "); restart " + std::to_string(n));
  if (n >= kMaxCaptureStops) {
    endWith(s, SessionText::kKeepsStopping + error);
    return false;
  }
  if (s.vd) {
    s.result["restoreForRestart"] = Arrangement::restore(s.saved, false);
    s.stage(std::string("arrangement restored for restart matches=") +
            (Arrangement::matches(s.saved) ? "true" : "false"));
  }
  sleepSeconds(kRestartPause);
  // An expiry during the restart cuts its start short; the slot is read
  // through its lock from whatever thread the start asks on.
  auto cancelled = [c = s.cancelled, slot = s.watchdogSlot] { return c() || slot->expired(); };
  try {
    s.pipeline->start(s.displayId, s.options, CaptureStartSettings::seconds(), cancelled, s.stage);
  } catch (...) {
    endWith(s, SessionText::kRestartFailed + describe(std::current_exception()));
    return false;
  }
  if (!s.cancelled() && !s.watchdogSlot->expired() && s.vd && isMainArrangement(s)) {
    plat::Dict report = Arrangement::makeMain(s.displayId);
    s.result["makeMain"] = report;
    s.stage("made main after restart " + jsonString(plat::Value(report)));
  }
  return true;
}

}  // namespace

void steadyLoop(SessionState& s) {
  for (;;) {
    std::optional<SessionEvent> event = s.events->next();
    if (!event) break;  // the link closed: the end text stays "?"
    if (event->resize && s.vd) {
      if (std::optional<ResizeMode> r = ResizeMode::decode(*event->resize)) {
        Resize outcome = resize(s, *r);
        if (outcome == Resize::ended) return;
        continue;
      }
    }
    if (std::optional<std::string> end = endConditionMet(s)) {
      s.endText = std::move(*end);
      break;
    }
    std::optional<std::string> stopError = s.pipeline->takeStopError();
    if (stopError && !restartCapture(s, *stopError)) break;
  }
  s.result["captureRestarts"] = s.restartCount;
}

}  // namespace pelio
