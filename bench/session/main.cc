// A whole viewer session from the host's side: the real pelio-capture on
// private directories and a private desktop, the sender program on a
// socket, the drawer program moving a window on the session's virtual
// display (3024 x 1890 pixels, 2 pixels per point, 120 Hz), and a "session"
// command file with the session's default stream settings. The session
// streams for the given seconds after its first capture start, then its
// cancel file ends it. Prints the frames delivered per second, the latency
// from capture to the last stripe at the sender, the time from the command
// file to the first stripe at the sender and from the cancel file to the
// result file. bench_pipeline (the stream pipeline alone, same size, rate,
// codec and bitrate) runs once before the session and once after it; the
// mean of the two is the reference of this machine at this time. Compares,
// and ends with one RESULT line:
//
//   RESULT fps= p50ms= p99ms= firststripems= teardownms= pipelinefps=
//          pipelinep50ms= pipelinep99ms= pipelinelogp50ms= cpums= pipelinecpums=
//
// pipelinep50ms and pipelinep99ms are the latency bench_pipeline's sender
// measured in its h264 phase (the same measurement as p50ms and p99ms here);
// pipelinelogp50ms is the p50 of its own RESULT line (capture to the last
// stripe out of the encoder, from the pipeline's log). cpums is the agent's
// CPU time per delivered frame while the session streamed, pipelinecpums
// bench_pipeline's own in its h264 phase: the same work, so a gap in
// latency with equal CPU is the machine (the drawer, other load), not the
// session.
//
//   bench_session [seconds]   (default 10)
//
// The session and the references run one after the other, not side by
// side: real-time encoders share the cores, so two at once would change
// both. Each part prints the machine's load average as it starts: on a
// shared machine the figures follow it.

#include <cstdio>
#include <optional>
#include <string>

#include "bench/session/pipeline_reference.h"
#include "bench/session/session_phase.h"
#include "bench/support/agent_world.h"
#include "bench/support/child_program.h"
#include "bench/support/seconds_argument.h"

using namespace pelio::bench;

namespace {

const char* met(bool yes) { return yes ? "met" : "NOT met"; }

// Within 10 % of the reference: at least 90 % of its rate, at most 110 % of
// its latency.
bool rateWithin(double value, double reference) { return reference > 0 && value >= 0.9 * reference; }
bool latencyWithin(std::optional<double> value, std::optional<double> reference) {
  return value && reference && *value <= 1.1 * *reference;
}

double orZero(std::optional<double> v) { return v.value_or(0); }

// The machine's load average over the last minute, as /proc/loadavg gives it.
std::string loadAverage() {
  const std::string text = readOutput("/proc/loadavg");
  return text.substr(0, text.find(' '));
}

PipelineReference reference(const char* when, double seconds, const AgentWorld& world) {
  std::printf("reference %s: bench_pipeline %.0f (load average %s)\n", when, seconds, loadAverage().c_str());
  std::fflush(stdout);
  PipelineReference ref = runPipelineReference(seconds, world.dir() / (std::string("bench_pipeline-") + when));
  for (const std::string& line : ref.lines) std::printf("  bench_pipeline| %s\n", line.c_str());
  if (!ref.error.empty()) std::printf("reference %s: FAILED: %s\n", when, ref.error.c_str());
  std::fflush(stdout);
  return ref;
}

SessionFigures session(double seconds, AgentWorld& world) {
  std::printf("session: %.0f s of streaming (load average %s)\n", seconds, loadAverage().c_str());
  std::fflush(stdout);
  SessionFigures figures = runSessionPhase(world, seconds);
  printSession(figures);
  std::fflush(stdout);
  return figures;
}

void printTargets(const SessionFigures& session, const PipelineReference& ref) {
  std::printf("target fps within 10 %% of bench_pipeline: %s (%.1f fps / %.1f fps)\n",
              met(rateWithin(session.fps(), ref.fps)), session.fps(), ref.fps);
  std::printf("target latency within 10 %% of bench_pipeline (at the sender): p50 %s (%.2f ms / %.2f ms), p99 %s "
              "(%.2f ms / %.2f ms)\n",
              met(latencyWithin(session.p50ms, ref.senderP50ms)), orZero(session.p50ms), orZero(ref.senderP50ms),
              met(latencyWithin(session.p99ms, ref.senderP99ms)), orZero(session.p99ms), orZero(ref.senderP99ms));
  std::printf("target first stripe under 1.5 s: %s (%.0f ms)\n",
              met(session.error.empty() && session.firstStripeMs < 1500), session.firstStripeMs);
  std::printf("target teardown under 1 s: %s (%.0f ms)\n", met(session.error.empty() && session.teardownMs < 1000),
              session.teardownMs);
  std::printf("CPU per delivered frame: the session's agent %.2f ms, bench_pipeline's h264 phase %.2f ms\n",
              session.agentCpuMsPerFrame(), orZero(ref.cpuMsPerFrame));
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<double> parsed = secondsArgument(argc, argv, "bench_session");
  if (!parsed) return 2;
  const double seconds = *parsed;
  AgentWorld world("bench-session", PELIO_CAPTURE_PATH);
  if (!world.ok() || !world.startAgent()) {
    std::fprintf(stderr, "bench_session: %s\n", world.error().c_str());
    return 2;
  }
  std::printf("bench_session: a session of a 3024 x 1890 virtual display at 120 Hz (HiDPI), default stream "
              "settings (h264, 30 Mbit/s), %.0f s after its first capture start, then its cancel file; "
              "bench_pipeline before and after it\n",
              seconds);
  const PipelineReference before = reference("before", seconds, world);
  const SessionFigures figures = session(seconds, world);
  const PipelineReference after = reference("after", seconds, world);
  const auto agentStatus = world.quitAgent();
  std::printf("session: agent exit status %s\n", describe(agentStatus).c_str());
  if (!agentStatus || !agentStatus->exited() || agentStatus->code != 0) {
    std::printf("session: agent stderr:\n%s\n", world.agentStdErr().c_str());
  }

  const PipelineReference ref = mean(before, after);
  printTargets(figures, ref);
  std::printf("RESULT fps=%.1f p50ms=%.2f p99ms=%.2f firststripems=%.0f teardownms=%.0f pipelinefps=%.1f "
              "pipelinep50ms=%.2f pipelinep99ms=%.2f pipelinelogp50ms=%.2f cpums=%.2f pipelinecpums=%.2f\n",
              figures.fps(), orZero(figures.p50ms), orZero(figures.p99ms), figures.firstStripeMs, figures.teardownMs,
              ref.fps, orZero(ref.senderP50ms), orZero(ref.senderP99ms), ref.logP50ms, figures.agentCpuMsPerFrame(),
              orZero(ref.cpuMsPerFrame));
  return figures.error.empty() && ref.error.empty() ? 0 : 1;
}
