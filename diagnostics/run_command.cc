// The "run" command: its steps from the arguments to the summary, the four
// phases, and the clean-up on each way out.

#include "diagnostics/run_command.h"

#include <cmath>
#include <filesystem>
#include <optional>
#include <variant>

#include "agent/build_id.h"
#include "agent/ensure_dir.h"
#include "agent/file_io.h"
#include "agent/json_output.h"
#include "agent/paths.h"
#include "agent/time_base.h"
#include "agent/watchdog.h"
#include "diagnostics/motion_app.h"
#include "diagnostics/run_args.h"
#include "display/virtual_display.h"
#include "platform/desktop/displays.h"
#include "stream/capture_start_settings.h"

namespace pelio {

namespace {

namespace fs = std::filesystem;

plat::Value finiteOrNull(double v) { return std::isfinite(v) ? plat::Value(v) : plat::Value(); }

// The helper's screen as it wrote it; a number that is not finite is null,
// so the result stays JSON.
plat::Dict motionScreen(PSShared& shm) {
  const PSGeometry g = loadGeometry(shm);
  return {{"wPt", finiteOrNull(g.widthPt)}, {"hPt", finiteOrNull(g.heightPt)}, {"scale", finiteOrNull(g.scale)}};
}

// What the run owns, released in the order each way out needs: the helper
// stopped, then the display destroyed, then the watchdog cancelled.
struct RunOwned {
  std::shared_ptr<VirtualDisplay> vd;
  std::unique_ptr<Watchdog> watchdog;
  std::unique_ptr<MotionApp> motion;

  plat::Dict release(plat::Dict result) {
    if (motion) motion->stop();
    if (vd) vd->destroy();
    if (watchdog) watchdog->cancel();
    return result;
  }
};

plat::Dict failed(RunOwned& owned, const std::string& error) { return owned.release({{"error", error}}); }

plat::Dict failed(RunOwned& owned, const std::string& error, plat::Dict partial) {
  return owned.release({{"error", error}, {"partial", std::move(partial)}});
}

std::shared_ptr<Encoder> makeEncoder(const RunArgs& a, const fs::path& dir, int64_t wp, int64_t hp) {
  const std::string ext = a.fileExtension();
  Encoder::Settings s{.codec = a.codec,
                      .width = wp,
                      .height = hp,
                      .fps = a.expectedFps,
                      .bitrate = a.bitrateMbps * 1'000'000,
                      .lowLatency = a.lowLatency,
                      .clipPath = dir / ("clip." + ext),
                      .clipFrames = a.clipFrames};
  if (a.saveStream) s.streamPath = dir / ("stream." + ext);
  return Encoder::create(s);
}

// The four timed phases and the end mark; the helper moves from the start
// of warmup to the start of settle. Plain sleeps: nothing ends a phase
// early.
plat::Dict runPhases(const RunArgs& a, Capturer& capture, MotionApp& motion) {
  plat::Dict ticks;
  auto begin = [&](const char* name, int8_t label) {
    capture.setPhase(label);
    ticks[name] = now();
  };
  begin("warmup", 0);
  motion.setControl(kPSControlMove);
  sleepSeconds(a.warmupSeconds);
  begin("motion", 1);
  sleepSeconds(a.motionSeconds);
  motion.setControl(kPSControlIdle);
  begin("settle", 2);
  sleepSeconds(a.settleSeconds);
  begin("idle", 3);
  sleepSeconds(a.idleSeconds);
  begin("end", 4);
  capture.stop();
  return ticks;
}

// A pixel format that names a file inside the run's directory, or none
// (the stream would refuse such a format anyway).
std::optional<fs::path> dumpPath(const fs::path& dir, const std::string& pixelFormat) {
  if (pixelFormat.find('/') != std::string::npos || pixelFormat.find('\0') != std::string::npos) return std::nullopt;
  return dir / ("frame-" + pixelFormat + ".pgm");
}

}  // namespace

plat::Dict cmdRun(const plat::Dict& args, const std::string& id, const std::function<bool()>& cancelled) {
  auto parsed = parseRunArgs(args);
  if (auto* refused = std::get_if<InvalidArgument>(&parsed)) return refused->result();
  const RunArgs& a = std::get<RunArgs>(parsed);
  const double total = a.totalSeconds();

  const fs::path dir = Paths::results() / id;
  ensureDir(dir);
  const VDConfig config(a.vd);
  plat::Dict result{{"args", a.raw}, {"build", buildID()}, {"dir", dir.string()}};

  RunOwned owned;
  owned.vd = VirtualDisplay::create(config);
  if (!owned.vd) return {{"error", "virtual display init failed"}};
  owned.watchdog = std::make_unique<Watchdog>(total + kRunWatchdogMargin, "run " + id);
  result["display"] = owned.vd->settle(CaptureStartSettings::settleSeconds, cancelled);
  const uint32_t display = owned.vd->id();
  const std::optional<plat::desk::Mode> mode = plat::desk::currentMode(display);
  if (!mode) return failed(owned, "no display mode");
  const int64_t wp = mode->pixelWidth;
  const int64_t hp = mode->pixelHeight;

  MotionApp::Made made = MotionApp::create(display, dir / kRunMotionLog, false, total + kRunHelperMargin, {});
  // The full description, domain and code included, as the other
  // diagnostic commands give it.
  if (auto* error = std::get_if<plat::Error>(&made)) return failed(owned, "motion app: " + error->description());
  owned.motion = std::move(std::get<std::unique_ptr<MotionApp>>(made));
  result["motionReady"] = owned.motion->waitReady(kRunReadySeconds);
  result["motionScreen"] = motionScreen(*owned.motion->shm());

  std::shared_ptr<Capturer> capture = Capturer::create(a.captureOptions(wp, hp), a.frameLogCapacity());
  capture->setScaleForCode(static_cast<double>(wp) / mode->pointWidth);
  capture->setDump(dumpPath(dir, a.pixelFormat));
  std::shared_ptr<Encoder> encoder;
  if (a.encoded()) {
    encoder = makeEncoder(a, dir, wp, hp);
    if (!encoder) return failed(owned, "encoder create failed", result);
    capture->setOneInFlight(a.oneInFlight);
    encoder->setOnOutput(runOutputHook(capture));
    capture->setEncoder(encoder);
    result["encoder"] = encoder->report();
  }

  if (auto error = capture->start(display)) return failed(owned, "capture start: " + error->description(), result);
  result["queueDepthUsed"] = capture->queueDepthUsed();
  if (auto text = capture->startError()) result["queueDepthErrors"] = *text;

  plat::Dict phaseTicks = runPhases(a, *capture, *owned.motion);
  if (encoder) {
    encoder->finish();
    result["encoder"] = encoder->report();
  }
  if (auto text = capture->stopError()) result["streamStopError"] = *text;
  result["skippedInFlight"] = capture->skippedInFlight();
  result["phaseStartTicks"] = phaseTicks;
  result["frames"] = capture->log().n();
  result["timebase"] = plat::Dict{{"numer", kTimebase().numer}, {"denom", kTimebase().denom}};

  owned.motion->dump(dir);
  writeFileReplacing(dir / kFramesFileName, capture->log().csv());
  writeJSON(result, dir / kRunSummaryFile);
  return owned.release(std::move(result));
}

}  // namespace pelio
