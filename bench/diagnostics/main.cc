// The capture diagnostics through the real agent: pelio-capture and the
// motion helper stand-in on a private desktop, the commands' default
// virtual display (1512 x 945 pt, 2 pixels per point, 120 Hz). A "run" of
// 2 + 10 + 1 + 2 s without an encoder gives the keep-up (complete frames
// in the motion phase per frame the helper committed in it) and the sample
// handler's cost (read_done − arrival of every complete frame); the same
// run with H.264 at 40 Mbit/s gives the diagnostic encoder's latency
// (enc_out − submit in the motion phase) beside a bare platform compression
// session with the same properties that this process feeds, at the same
// time, from its own capture of the same display (their p50s' ratio); a
// 5 s "cursor" gives the p99 of each of its three "costUs". The agent's
// memory is followed throughout. Then, in this process, the capture
// monitor's tick over a stream pipeline on the socketless link at 120 Hz,
// with the helper moving and the display link recorded. Prints the
// figures, whether each target was met, and ends with one RESULT line:
//
//   RESULT keepup= handlerp99us= encp50ms= encratio= tickp99ms= cursorp99us=
//   rssgrowthmb=
//
// cursorp99us is the highest of the three queries' p99; rssgrowthmb the
// highest of the agent's growths after warmup (across the commands, and
// within each run: see agent_phase.h).
//
//   bench_diagnostics   (no arguments; about two minutes)
//
// The encoder and the bare session share the machine's cores at the same
// moment, so each sees the load of the other: the ratio compares the two
// under the same conditions. Each part prints the load average as it
// starts: on a shared machine the figures follow it.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/command_line.h"
#include "bench/diagnostics/agent_phase.h"
#include "bench/diagnostics/monitor_phase.h"
#include "bench/support/agent_world.h"
#include "bench/support/child_program.h"
#include "diagnostics/pct.h"
#include "platform/json/json_writer.h"
#include "platform/runtime/main_loop.h"
#include "platform/runtime/task.h"

using namespace pelio;
using namespace pelio::bench;

namespace {

namespace fs = std::filesystem;

constexpr double kMonitorSeconds = 30;
// Beyond the monitor phase: the display, the helper and the capture start.
constexpr double kMonitorSlackSeconds = 60;

constexpr double kKeepUpTarget = 0.95;
constexpr double kHandlerP99TargetUs = 1000;
constexpr double kEncRatioTarget = 1.10;
constexpr double kTickP99TargetMs = 5;
constexpr double kCursorP99TargetUs = 250;
constexpr double kGrowthTargetMB = 16;

constexpr const char* kCursorQueries[] = {"CGSCurrentCursorSeed", "NSCursor.currentSystem", "fingerprint"};

const char* met(bool yes) { return yes ? "met" : "NOT met"; }

std::string loadAverage() {
  const std::string text = readOutput("/proc/loadavg");
  return text.substr(0, text.find(' '));
}

// A figure of the agent's own percentile summary (pct): 0 without values.
double pctOf(const std::vector<double>& values, std::string_view key) {
  const plat::Dict d = pct(values);
  auto it = d.find(key);
  return it == d.end() ? 0 : it->second.asNumber().value_or(0);
}

void printSpread(const char* what, const std::vector<double>& v, const char* unit) {
  std::printf("%s: p50 %.3f %s, p99 %.3f %s, max %.3f %s (%zu)\n", what, pctOf(v, "p50"), unit, pctOf(v, "p99"), unit,
              pctOf(v, "max"), unit, v.size());
}

// The p99 of each cursor query, in kCursorQueries' order (0 when missing).
std::vector<double> cursorP99s(const AgentFigures& f) {
  std::vector<double> p99s;
  const plat::Value* costs = nullptr;
  if (f.cursor)
    if (const plat::Value* shape = f.cursor->find("shape")) costs = shape->find("costUs");
  for (const char* q : kCursorQueries) {
    const plat::Value* cost = costs ? costs->find(q) : nullptr;
    const plat::Value* p99 = cost ? cost->find("p99") : nullptr;
    p99s.push_back(p99 ? p99->asNumber().value_or(0) : 0);
  }
  return p99s;
}

double mb(const std::optional<MemoryWatch::Sample>& s) { return s ? s->residentMB : 0; }

double growthAcross(const AgentFigures& f) { return f.warm && f.idleEnd ? mb(f.idleEnd) - mb(f.warm) : 0; }

double rssGrowth(const AgentFigures& f) {
  return std::max({growthAcross(f), f.plainGrowthMB.value_or(0), f.encodedGrowthMB.value_or(0)});
}

void printAgent(const AgentFigures& f) {
  if (!f.error.empty()) std::printf("agent: FAILED: %s\n", f.error.c_str());
  std::printf(
      "run without encoder: %zu frames logged; %lld complete in motion "
      "per %lld helper commits in motion: "
      "keep-up %.3f\n",
      f.plain.rows.size(), (long long)completeInMotion(f.plain), (long long)commitsInMotion(f.plain), keepUp(f.plain));
  printSpread("run without encoder: handler read_done - arrival", handlerCostUs(f.plain), "us");
  printSpread("run with h264: encoder enc_out - submit (motion phase)", encoderLatencyMs(f.encoded), "ms");
  printSpread("run with h264: bare session output - submit (same span)", f.bareLatencyMs, "ms");
  std::printf(
      "run with h264: bare session frames submitted %lld, refused "
      "%lld; encoder report %s\n",
      (long long)f.bareSubmitted, (long long)f.bareRefused,
      f.encoderReport ? plat::json::write(*f.encoderReport).value_or("?").c_str() : "none");
  const std::vector<double> p99s = cursorP99s(f);
  std::printf("cursor: costUs p99: %s %.1f us, %s %.1f us, %s %.1f us\n", kCursorQueries[0], p99s[0], kCursorQueries[1],
              p99s[1], kCursorQueries[2], p99s[2]);
  std::printf(
      "agent memory: %.1f MB at start, %.1f MB idle after the first "
      "run, %.1f MB idle after the last "
      "command (growth across %.1f MB); within the runs after warmup "
      "%.1f MB and %.1f MB; peak %.1f MB\n",
      mb(f.idleStart), mb(f.warm), mb(f.idleEnd), growthAcross(f), f.plainGrowthMB.value_or(0),
      f.encodedGrowthMB.value_or(0), f.peakMB);
}

void printMonitor(const MonitorFigures& m) {
  if (!m.error.empty()) std::printf("monitor: FAILED: %s\n", m.error.c_str());
  printSpread("monitor: CaptureMonitor.tick", m.tickMs, "ms");
  std::printf(
      "monitor: final tick %.3f ms; %lld pipeline rows read; display "
      "link recorded %s; helper ready %s\n",
      m.finalTickMs, (long long)m.rowsRead, m.recorder ? "yes" : "no", m.helperReady ? "yes" : "no");
}

// The monitor phase on a task, the main thread serving its loop for the
// probes' hops.
MonitorFigures monitorInProcess(const fs::path& dir) {
  MonitorFigures figures;
  std::atomic<bool> done{false};
  plat::rt::TaskHandle task = plat::rt::Task::detach([&] {
    figures = runMonitorPhase(dir, kMonitorSeconds);
    done.store(true, std::memory_order_release);
  });
  if (!plat::rt::MainLoop::runUntil([&] { return done.load(std::memory_order_acquire); },
                                    kMonitorSeconds + kMonitorSlackSeconds)) {
    task.cancel();
    // The task writes `figures` until it ends; it is not read before.
    if (!task.join(kMonitorSlackSeconds)) std::abort();
    figures.error = "the monitor phase did not end in time";
  }
  return figures;
}

// This process's own agent directories, for the monitor phase's helper
// file and logs, apart from the agent's.
fs::path ownAgentDirectories(const fs::path& root) {
  const fs::path dir = root / "in-process";
  std::error_code ec;
  for (const char* sub : {"logs", "support", "tmp", "results"}) fs::create_directories(dir / sub, ec);
  setCommandLine({"bench_diagnostics", "--logs", (dir / "logs").string(), "--support", (dir / "support").string(),
                  "--tmp", (dir / "tmp").string()});
  return dir / "results";
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: bench_diagnostics\n");
    return 2;
  }
  AgentWorld world("bench-diagnostics", PELIO_CAPTURE_PATH);
  if (!world.ok() || !world.startAgent()) {
    std::fprintf(stderr, "bench_diagnostics: %s\n", world.error().c_str());
    return 2;
  }
  const fs::path inProcess = ownAgentDirectories(world.dir());
  std::printf(
      "bench_diagnostics: the agent and the motion helper stand-in on "
      "the default 1512 x 945 pt HiDPI "
      "120 Hz display: run 2 + 10 + 1 + 2 s without an encoder, again "
      "with H.264 at 40 Mbit/s beside a "
      "bare session, cursor 5 s (load average %s)\n",
      loadAverage().c_str());
  std::fflush(stdout);
  const AgentFigures agent = runAgentPhase(world);
  printAgent(agent);
  const auto agentStatus = world.quitAgent();
  std::printf("agent: exit status %s\n", describe(agentStatus).c_str());
  std::printf(
      "monitor: in process, %.0f s over a socketless pipeline with the "
      "helper moving and cvLink on (load "
      "average %s)\n",
      kMonitorSeconds, loadAverage().c_str());
  std::fflush(stdout);
  const MonitorFigures monitor = monitorInProcess(inProcess);
  printMonitor(monitor);

  const double keep = keepUp(agent.plain);
  const double handlerP99 = pctOf(handlerCostUs(agent.plain), "p99");
  const double encP50 = pctOf(encoderLatencyMs(agent.encoded), "p50");
  const double bareP50 = pctOf(agent.bareLatencyMs, "p50");
  const double ratio = bareP50 > 0 ? encP50 / bareP50 : 0;
  const double tickP99 = pctOf(monitor.tickMs, "p99");
  const std::vector<double> cursor = cursorP99s(agent);
  const double cursorP99 = *std::max_element(cursor.begin(), cursor.end());
  const bool cursorRan = std::all_of(cursor.begin(), cursor.end(), [](double v) { return v > 0; });
  const double growth = rssGrowth(agent);
  std::printf("target keep-up at least %.2f: %s (%.3f)\n", kKeepUpTarget, met(keep >= kKeepUpTarget), keep);
  std::printf("target handler p99 at most %.0f us: %s (%.1f us)\n", kHandlerP99TargetUs,
              met(handlerP99 > 0 && handlerP99 <= kHandlerP99TargetUs), handlerP99);
  std::printf(
      "target encoder p50 at most %.2f x the bare session's: %s (%.2f "
      "ms / %.2f ms = %.3f)\n",
      kEncRatioTarget, met(ratio > 0 && ratio <= kEncRatioTarget), encP50, bareP50, ratio);
  std::printf("target tick p99 at most %.0f ms: %s (%.3f ms)\n", kTickP99TargetMs,
              met(!monitor.tickMs.empty() && tickP99 <= kTickP99TargetMs), tickP99);
  for (size_t i = 0; i < cursor.size(); ++i) {
    std::printf("target cursor %s p99 at most %.0f us: %s (%.1f us)\n", kCursorQueries[i], kCursorP99TargetUs,
                met(cursor[i] > 0 && cursor[i] <= kCursorP99TargetUs), cursor[i]);
  }
  std::printf("target memory growth after warmup at most %.0f MB: %s (%.1f MB)\n", kGrowthTargetMB,
              met(agent.idleEnd && growth <= kGrowthTargetMB), growth);
  std::printf(
      "RESULT keepup=%.3f handlerp99us=%.1f encp50ms=%.2f "
      "encratio=%.3f tickp99ms=%.3f cursorp99us=%.1f "
      "rssgrowthmb=%.1f\n",
      keep, handlerP99, encP50, ratio, tickP99, cursorP99, growth);
  const bool ran = agent.error.empty() && monitor.error.empty() && cursorRan;
  return ran ? 0 : 1;
}
