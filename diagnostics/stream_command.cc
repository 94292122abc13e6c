#include "diagnostics/stream_command.h"

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "agent/bounded_queue.h"
#include "agent/build_id.h"
#include "agent/ensure_dir.h"
#include "agent/file_io.h"
#include "agent/flag.h"
#include "agent/json_output.h"
#include "agent/log.h"
#include "agent/paths.h"
#include "agent/time_base.h"
#include "agent/watchdog.h"
#include "diagnostics/capture_monitor.h"
#include "diagnostics/motion_app.h"
#include "diagnostics/stream_arguments.h"
#include "diagnostics/stream_results.h"
#include "display/display_text.h"
#include "display/vd_config.h"
#include "display/virtual_display.h"
#include "platform/desktop/displays.h"
#include "platform/runtime/task.h"
#include "session/window_lists.h"
#include "stream/capture_options.h"
#include "stream/capture_start_failure.h"
#include "stream/capture_start_settings.h"
#include "stream/link_msg.h"
#include "stream/stream_link.h"
#include "stream/stream_pipeline.h"
#include "stream/stripe_encoders.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

// The watchdog allows the phases this much more; the helper lives this much
// longer than the phases, so it outlasts the run but not a hung agent.
constexpr double kWatchdogMarginSeconds = 120;
constexpr double kHelperMarginSeconds = 60;
constexpr double kHelperReadySeconds = 10;
// The helper's window is on screen a moment after it reports ready.
constexpr double kTestWindowDelaySeconds = 0.3;
// The monitor's last tick and its "end" probe take well under a second; a
// task still running after this is left alone (it owns what it touches).
constexpr double kMonitorJoinSeconds = 30;
// A monitor stuck past that has its reads of the helper's mapping kept
// valid this much longer; the agent's watchdog ends a wedged agent sooner.
constexpr double kMonitorOutliveSeconds = 3600;
// Lets encoder outputs of frames already on their way come out.
constexpr double kWindDownSeconds = 0.2;
constexpr const char* kPhaseNames[] = {"warmup", "motion", "settle", "idle", "end"};

std::string hostClockText() {
  const Timebase& tb = kTimebase();
  return "mach_absolute_time ns (" + std::to_string(tb.numer) + "/" + std::to_string(tb.denom) + ")";
}

plat::Bytes utf8(const std::string& text) { return plat::Bytes(text.begin(), text.end()); }

plat::Array dicts(const std::vector<plat::Dict>& list) { return plat::Array(list.begin(), list.end()); }

// Everything one run owns. release() lets go of what exists, in the order
// the command's clean-up gives, on every way out (the destructor too): the
// monitor and its actions first, then capture, encoders, helper, link,
// display and watchdog. The helper's mapping goes only after the pipeline
// and the monitor, which read it.
struct StreamRun {
  std::shared_ptr<VirtualDisplay> vd;
  std::unique_ptr<Watchdog> watchdog;
  std::shared_ptr<StreamLink> link;
  std::unique_ptr<MotionApp> helper;
  std::shared_ptr<StripeEncoders> enc;
  std::shared_ptr<StreamPipeline> pipeline;
  std::shared_ptr<CaptureMonitor> monitor;
  std::shared_ptr<ManagedFlag> monitorStop = std::make_shared<ManagedFlag>();
  plat::rt::TaskHandle monitorTask;
  bool monitorEnded = false;

  StreamRun() = default;
  StreamRun(const StreamRun&) = delete;
  StreamRun& operator=(const StreamRun&) = delete;
  ~StreamRun() { release(); }

  // Stops the monitor's run and waits for it; true once it has ended.
  bool endMonitor() {
    monitorStop->setValue(true);
    if (!monitorEnded) monitorEnded = monitorTask.join(kMonitorJoinSeconds);
    return monitorEnded;
  }

  // The capture is abandoned only after every recovery action and periodic
  // restart has returned, so none starts a stream behind the command. The
  // monitor's task list is its task's own: read only once that task ended.
  void stopCapture() {
    if (monitor && monitorEnded) monitor->waitForActions(CaptureStartSettings::seconds());
    if (!pipeline) return;
    pipeline->abandonCapture();
    boundedQueue<bool>(pipeline->q(), [] { return true; });
  }

  // A monitor task that never ended still reads the helper's mapping: the
  // stopped helper's object goes only once that task has.
  void keepMappingForMonitor() {
    std::shared_ptr<MotionApp> kept(std::move(helper));
    plat::rt::Task::detach([kept, task = monitorTask] { task.join(kMonitorOutliveSeconds); });
  }

  void release() {
    const bool monitorStuck = monitor && !endMonitor();
    stopCapture();
    if (enc) enc->finish();
    if (helper) helper->stop();
    if (link) link->finish();
    monitor.reset();
    pipeline.reset();
    enc.reset();
    if (helper && monitorStuck) keepMappingForMonitor();
    helper.reset();
    link.reset();
    if (vd) vd->destroy();
    vd.reset();
    if (watchdog) watchdog->cancel();
    watchdog.reset();
  }
};

plat::Dict failure(std::string_view text) { return {{"error", std::string(text)}}; }

plat::Dict failure(const std::string& text, const plat::Dict& partial) {
  return {{"error", text}, {"partial", partial}};
}

void configure(StreamPipeline& p, const StreamArgs& a, double refreshHz) {
  p.setEncodeEnabled(a.encode);
  p.setGuardEnabled(a.halfRateGuard);
  if (a.guardRestart) p.setGuardMakeBeforeBreak(*a.guardRestart == "restart");
  p.configureHalfRate([&](HalfRateGuard& g) {
    if (a.guardLatency) g.latency = *a.guardLatency;
    if (a.guardLateMs) g.lateMs = *a.guardLateMs;
    g.periodNs = guardPeriodNs(refreshHz);
  });
}

void configure(CaptureMonitor& m, const StreamArgs& a) {
  CaptureMonitor::Settings& s = m.settings();
  if (a.windowPoll) s.windowPoll = *a.windowPoll;
  if (a.probeEvery) s.probeEvery = *a.probeEvery;
  if (a.actionTimeout) s.actionTimeout = *a.actionTimeout;
  if (a.retryAfter) s.retryAfter = *a.retryAfter;
  if (a.restartEvery) s.restartEvery = *a.restartEvery;
  if (a.restartMode) s.restartMode = *a.restartMode;
}

// Whole when asked (or short), else the rows around the monitor's events
// and the first 10 s.
void writeFrameLog(const StreamRun& run, const StreamArgs& a, const fs::path& dir, plat::Dict& result) {
  const StreamLog& log = run.pipeline->log_();
  if (a.fullFrameLog) {
    writeFileReplacing(dir / kStreamFramesFile, log.csv());
    return;
  }
  std::vector<std::pair<uint64_t, uint64_t>> windows;
  if (run.monitorEnded) windows = run.monitor->eventWindows();
  std::vector<RowRange> ranges =
      frameLogRanges(std::move(windows), log.count(), [&log](int64_t r) { return log.arrival.acquire(r); });
  writeFileReplacing(dir / kStreamFramesFile, cutFrameLog(log, ranges));
  result["frameLogRows"] = rangesJSON(ranges);
}

// Phases 0 to 4: the helper moves in warmup and motion and is still from
// settle on; each phase begins with its phase message.
plat::Dict runPhases(StreamRun& run, const StreamArgs& a) {
  const double lengths[] = {a.warmupSeconds, a.motionSeconds, a.settleSeconds, a.idleSeconds};
  plat::Dict starts;
  for (uint8_t phase = 0; phase < 5; ++phase) {
    if (phase == 2) run.helper->setControl(kPSControlIdle);
    run.pipeline->sendPhase(phase);
    starts[kPhaseNames[phase]] = hostNs(now());
    if (phase == 0) run.helper->setControl(kPSControlMove);
    if (phase < 4) sleepSeconds(lengths[phase]);
  }
  return starts;
}

// Steps 7 to 17: link, helper, test-window check, encoders, pipeline, run
// description and capture. The failure result when one of them fails.
std::optional<plat::Dict> setUpStream(StreamRun& run, const StreamArgs& a, const std::string& id,
                                      const fs::path& dir, const plat::desk::Mode& mode, plat::Dict& result) {
  const uint32_t display = run.vd->id();
  const int64_t width = mode.pixelWidth;
  const int64_t height = mode.pixelHeight;
  const double scale = mode.pointWidth > 0 ? double(mode.pixelWidth) / mode.pointWidth : 1.0;

  run.link = a.noLink ? std::make_shared<StreamLink>()
                      : StreamLink::connect(a.sock.value_or((Paths::tmp() / "stream.sock").string()), a.linkTimeout);
  if (!run.link) return failure(std::string(kStreamNoLink), result);

  auto made = MotionApp::create(display, dir / kMotionLogFile, false, a.totalSeconds() + kHelperMarginSeconds,
                                helperArguments(a));
  if (auto* error = std::get_if<plat::Error>(&made)) return failure(std::string(kStreamMotionApp) + error->description());
  run.helper = std::move(std::get<std::unique_ptr<MotionApp>>(made));
  result["motionReady"] = run.helper->waitReady(kHelperReadySeconds);

  sleepSeconds(kTestWindowDelaySeconds);
  const plat::Rect bounds = plat::desk::bounds(display);
  result["virtualDisplayBounds"] = rectText(bounds);
  TestWindows tw = testWindows(windowSnapshot(), run.helper->pid(), bounds);
  result["testWindows"] = std::move(tw.windows);
  result["testWindowsOnlyOnVirtualDisplay"] = tw.onlyOnDisplay;

  const std::vector<StripeSpec> stripes = a.stripes(height);
  run.enc = StripeEncoders::create(a.codec, width, stripes, a.bitrateMbps * 1e6, a.expectedFps, a.maxKeyInterval,
                                   false, false);
  if (!run.enc) return failure(std::string(kStreamNoEncoders), result);
  result["encoders"] = run.enc->report();

  run.pipeline = StreamPipeline::create(run.enc, run.link, width, scale, run.helper->shm(), a.frameLogCapacity());
  configure(*run.pipeline, a, mode.refreshHz);
  run.link->startReader();
  const plat::Dict description = runDescription(a, id, width, height, stripes, buildID());
  run.link->send(LinkMsg::config, utf8(jsonString(plat::Value(description))));

  try {
    run.pipeline->start(display, a.captureOptions(width, height), CaptureStartSettings::seconds(), {}, [](const std::string& s) { log(s); });
  } catch (...) {
    return failure(std::string(kStreamCaptureStart) + describe(std::current_exception()), result);
  }
  result["streamConfig"] = run.pipeline->configJSON();
  return std::nullopt;
}

// Step 18: the monitor is made in any case, so its file exists; its task
// runs it only when asked.
void startMonitor(StreamRun& run, const StreamArgs& a, const fs::path& dir) {
  run.monitor = std::make_shared<CaptureMonitor>(run.pipeline, run.helper->shm(), run.vd->id(), dir / kMonitorFile,
                                                 a.recover, a.recordsDisplayLink());
  configure(*run.monitor, a);
  run.monitorTask = plat::rt::Task::detach([monitor = run.monitor, stop = run.monitorStop, on = a.monitor] {
    if (on) monitor->run([stop] { return stop->value(); });
  });
}

// Steps 21 to 24: the checks after the run, the end of capture, encoders
// and link, then the result and the files.
void windDown(StreamRun& run, const StreamArgs& a, const std::string& id, const fs::path& dir,
              const plat::Array& windowsBefore, plat::Dict phaseStarts, plat::Dict& result) {
  if (!run.endMonitor()) log("stream " + id + ": the capture monitor did not end; its events are left out");
  result["monitorEvents"] = run.monitorEnded ? dicts(run.monitor->events()) : plat::Array{};
  result["halfRateGuardEvents"] = dicts(run.pipeline->guardEvents());
  result["otherWindowsMovedDuringRun"] =
      movedWindows(windowsBefore, windowSnapshot(), {int64_t{::getpid()}, int64_t{run.helper->pid()}});
  result["otherWindowsChecked"] = otherWindowsChecked(windowsBefore, ::getpid());

  run.stopCapture();
  sleepSeconds(kWindDownSeconds);
  run.enc->finish();
  run.link->send(LinkMsg::end, {});
  run.link->finish();

  result["pipeline"] = run.pipeline->counters();
  result["phaseStartNs"] = std::move(phaseStarts);
  if (auto error = run.pipeline->stopError()) result["streamStopError"] = *error;
  run.helper->dump(dir);
  writeFrameLog(run, a, dir, result);
  writeFileReplacing(dir / kDirtyFile, dirtyFileText(run.pipeline->dirty()));
  writeJSON(plat::Value(result), dir / kSummaryFile);
}

}  // namespace

plat::Dict cmdStream(const plat::Dict& args, const std::string& id, std::function<bool()> parentHasExited) {
  auto parsed = parseStreamArgs(args);
  if (auto* bad = std::get_if<InvalidArgument>(&parsed)) return bad->result();
  const StreamArgs& a = std::get<StreamArgs>(parsed);

  const fs::path dir = Paths::results() / id;
  ensureDir(dir);
  plat::Dict result = {{"args", args}, {"build", buildID()}, {"dir", dir.string()}, {"hostClock", hostClockText()}};
  const plat::Array windowsBefore = windowSnapshot();
  result["mainDisplayBounds"] = rectText(plat::desk::bounds(plat::desk::mainDisplay()));

  StreamRun run;
  run.vd = VirtualDisplay::create(VDConfig(a.vd));
  if (!run.vd) return failure(kStreamNoDisplay);
  run.watchdog = std::make_unique<Watchdog>(a.totalSeconds() + kWatchdogMarginSeconds, "stream " + id);
  if (!parentHasExited) parentHasExited = [] { return false; };
  result["display"] = run.vd->settle(CaptureStartSettings::settleSeconds, parentHasExited);

  std::optional<plat::desk::Mode> mode = plat::desk::currentMode(run.vd->id());
  if (!mode) return failure(kStreamNoMode);
  if (auto failed = setUpStream(run, a, id, dir, *mode, result)) return *failed;
  startMonitor(run, a, dir);
  plat::Dict phaseStarts = runPhases(run, a);
  windDown(run, a, id, dir, windowsBefore, std::move(phaseStarts), result);
  run.release();
  return result;
}

}  // namespace pelio
