/*
 * Builds a virtual display, a motion helper, encoders and a stream pipeline in this process, then
 * times a capture monitor's ticks against them. runMonitorPhase() puts each piece into a
 * MonitorWorld as it is made, so a step that reports failure can return with an error text and
 * leave the destructor to unwind whatever exists. The helper's shm() goes to both the pipeline and
 * the monitor. tickTimed() does the measuring, between setting the helper to move and setting it
 * back to idle.
 */
#include "bench/diagnostics/monitor_phase.h"

#include <chrono>
#include <exception>
#include <memory>
#include <variant>

#include "agent/bounded_queue.h"
#include "agent/paths.h"
#include "agent/time_base.h"
#include "diagnostics/capture_monitor.h"
#include "diagnostics/motion_app.h"
#include "diagnostics/stream_arguments.h"
#include "display/vd_config.h"
#include "display/virtual_display.h"
#include "platform/desktop/displays.h"
#include "stream/capture_options.h"
#include "stream/capture_start_settings.h"
#include "stream/stream_link.h"
#include "stream/stream_pipeline.h"
#include "stream/stripe_encoders.h"

namespace pelio::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The monitor's own pause between ticks.
constexpr double kTickPauseSeconds = 0.25;
// Added to the measured time when the helper is created, to cover the setup before the first tick
// and the teardown: 30 s of ticks asks for 90.
constexpr double kHelperMarginSeconds = 60;
constexpr double kHelperReadySeconds = 10;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The stream command's arguments for a run of `seconds` with the monitor
// and the display link on, everything else at its default.
StreamArgs streamArgs(double seconds) {
  // With the other phases at zero, the whole run is motion.
  const plat::Dict raw{{"warmupSeconds", 0.0}, {"motionSeconds", seconds}, {"settleSeconds", 0.0}, {"idleSeconds", 0.0},
                       {"noLink", true},       {"monitor", true},          {"cvLink", true}};
  return std::get<StreamArgs>(parseStreamArgs(raw));
}

// What the phase owns, let go in the stream command's order on every way
// out: capture, encoders, helper, display.
struct MonitorWorld {
  std::shared_ptr<VirtualDisplay> vd;
  std::unique_ptr<MotionApp> helper;
  std::shared_ptr<StripeEncoders> enc;
  std::shared_ptr<StreamPipeline> pipeline;

  // Each member may still be null, since an early return leaves the later ones unset. Capture is
  // abandoned first, and the encoders finish while the pipeline and helper still exist; the
  // display goes last because the others were set up on it.
  ~MonitorWorld() {
    if (pipeline) {
      pipeline->abandonCapture();
      boundedQueue<bool>(pipeline->q(), [] { return true; });
    }
    if (enc) enc->finish();
    if (helper) helper->stop();
    pipeline.reset();
    enc.reset();
    helper.reset();
    if (vd) vd->destroy();
  }
};

// As CaptureMonitor::run, with each tick timed.
void tickTimed(CaptureMonitor& mon, double seconds, MonitorFigures& f) {
  mon.probe("start");
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // The pause lies outside the timed span and follows each tick, so slow ticks lower their number:
  // 30 s holds at most about 120. The end is tested only before a tick, so the loop can overrun by
  // one tick and its pause.
  while (Clock::now() < end) {
    const Clock::time_point t0 = Clock::now();
    mon.tick(false);
    f.tickMs.push_back(msSince(t0));
    sleepSeconds(kTickPauseSeconds);
  }
  const Clock::time_point t0 = Clock::now();
  // Timed apart from tickMs, so that the closing tick does not shift the percentiles.
  mon.tick(true);
  f.finalTickMs = msSince(t0);
  if (CVLinkRecorder* cv = mon.recorder()) cv->stop();
  mon.probe("end");
  // Read after the final tick, so the rows it took in count too.
  f.rowsRead = mon.rowsDone();
}

}  // namespace

MonitorFigures runMonitorPhase(const fs::path& dir, double seconds) {
  MonitorFigures f;
  const StreamArgs a = streamArgs(seconds);
  MonitorWorld w;
  w.vd = VirtualDisplay::create(VDConfig(a.vd));
  if (!w.vd) {
    f.error = "no virtual display";
    return f;
  }
  w.vd->settle(CaptureStartSettings::settleSeconds, [] { return false; });
  const uint32_t display = w.vd->id();
  const std::optional<plat::desk::Mode> mode = plat::desk::currentMode(display);
  if (!mode) {
    f.error = "the virtual display has no mode";
    return f;
  }
  auto made = MotionApp::create(display, dir / "motion.log", false, seconds + kHelperMarginSeconds, helperArguments(a),
                                {Paths::shm(), MotionApp::helperIn(PELIO_APP_DIR)});
  if (auto* error = std::get_if<plat::Error>(&made)) {
    f.error = "motion app: " + error->description();
    return f;
  }
  w.helper = std::move(std::get<std::unique_ptr<MotionApp>>(made));
  // A helper that is not ready in time does not end the phase; the result only records it.
  f.helperReady = w.helper->waitReady(kHelperReadySeconds);

  const int64_t width = mode->pixelWidth, height = mode->pixelHeight;
  w.enc = StripeEncoders::create(a.codec, width, a.stripes(height), a.bitrateMbps * 1e6, a.expectedFps,
                                 a.maxKeyInterval, false, false);
  if (!w.enc) {
    f.error = "no stripe encoders";
    return f;
  }
  // For example, 3024 pixels over 1512 points gives 2.0.
  const double scale = mode->pointWidth > 0 ? double(width) / mode->pointWidth : 1.0;
  w.pipeline = StreamPipeline::create(w.enc, std::make_shared<StreamLink>(), width, scale, w.helper->shm(),
                                      a.frameLogCapacity());
  w.pipeline->setGuardEnabled(a.halfRateGuard);
  w.pipeline->configureHalfRate([&](HalfRateGuard& g) { g.periodNs = guardPeriodNs(mode->refreshHz); });
  CaptureOptions opts;
  opts.width = width;
  opts.height = height;
  opts.minFrameInterval = a.minFrameInterval;
  opts.queueDepth = a.queueDepth;
  try {
    w.pipeline->start(display, opts, CaptureStartSettings::seconds(), {}, [](const std::string&) {});
  } catch (...) {
    // The pipeline is already in `w`, so returning here still abandons its capture and finishes
    // the encoders.
    f.error = "capture start failed";
    return f;
  }
  // Declared after `w`, so the monitor is destroyed before the pipeline and helper it works with.
  CaptureMonitor mon(w.pipeline, w.helper->shm(), display, dir / kMonitorFile, a.recover, a.cvLink);
  f.recorder = mon.recorder() != nullptr;
  w.pipeline->sendPhase(1);
  w.helper->setControl(kPSControlMove);
  tickTimed(mon, seconds, f);
  w.helper->setControl(kPSControlIdle);
  return f;
}

}  // namespace pelio::bench
