/*
 * Turns a command's argument dictionary into a RunArgs, or into the key that refuses it. The phase
 * lengths go first, through one table-driven loop, then fps; the first failure returns at once, so
 * no half-filled value gets out. Two later defaults derive from fps, so it must be read before
 * them.
 */
#include "diagnostics/run_args.h"

#include <cmath>

#include "session/session_args.h"

namespace pelio {

namespace {

struct PhaseRule {
  std::string_view key;
  // Pointer to member: the loop reads the default and stores the checked value through it.
  double RunArgs::*field;
};

// In this order: the first that takes the total past the limit is named.
constexpr PhaseRule kPhases[] = {
    {"warmupSeconds", &RunArgs::warmupSeconds},
    {"motionSeconds", &RunArgs::motionSeconds},
    {"settleSeconds", &RunArgs::settleSeconds},
    {"idleSeconds", &RunArgs::idleSeconds},
};

}  // namespace

CaptureOptions RunArgs::captureOptions(int64_t wp, int64_t hp) const {
  return CaptureOptions{.pixelFormat = pixelFormat,
                        .width = wp,
                        .height = hp,
                        .fps = fps,
                        .minFrameInterval = minFrameInterval,
                        .queueDepth = queueDepth,
                        .showsCursor = showsCursor};
}

std::variant<RunArgs, InvalidArgument> parseRunArgs(const plat::Dict& args) {
  const SessionArgs a(args);
  RunArgs r;
  r.raw = args;
  double total = 0;
  for (const PhaseRule& p : kPhases) {
    const double v = a.floating(p.key, r.*p.field);
    total += v;
    // Defaults count too: with only motionSeconds 7195 given, 3 + 7195 + 2 just reaches 7200, and
    // the default idle 60 is refused as "idleSeconds". NaN passes both comparisons, hence
    // isfinite.
    if (!std::isfinite(v) || v < 0 || total > kRunMaxTotalSeconds) return InvalidArgument{std::string(p.key)};
    r.*p.field = v;
  }
  r.fps = a.floating("fps", r.fps);
  if (!std::isfinite(r.fps) || r.fps <= 0) return InvalidArgument{"fps"};

  r.pixelFormat = a.text("pixelFormat", r.pixelFormat);
  r.queueDepth = a.integer("queueDepth", r.queueDepth);
  // Flags are JSON booleans only, as in the other diagnostic commands: 1
  // and 0, which a session takes as flags, are another kind here.
  r.showsCursor = a.flag("showsCursor").value_or(r.showsCursor);
  // Fps is above 0 here, so the division is sound; fps 60 gives 1/60, not the member's 1/120.
  r.minFrameInterval = a.floating("minFrameInterval", 1.0 / r.fps);
  r.codec = a.text("codec", r.codec);
  r.vd = a.object("vd");
  r.bitrateMbps = a.floating("bitrateMbps", r.bitrateMbps);
  r.expectedFps = a.floating("expectedFps", r.fps);
  r.lowLatency = a.flag("lowLatency").value_or(r.lowLatency);
  r.saveStream = a.flag("saveStream").value_or(r.saveStream);
  r.clipFrames = a.integer("clipFrames", r.clipFrames);
  r.oneInFlight = a.flag("oneInFlight").value_or(r.oneInFlight);
  return r;
}

}  // namespace pelio
