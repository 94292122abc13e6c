// The stream pipeline at full size: a moving 3024 × 1890 display at 120 Hz
// streamed through two H.264 stripes to the sender program, then the same
// display encoded by one H.264 session over the whole picture for
// comparison, then through two HEVC stripes. Prints, per phase, the frames
// captured and delivered, the frames dropped, the per-frame latency from
// capture to the last stripe (from the pipeline's log and from the sender),
// the CPU time per frame and the resident memory second by second, then
// whether the targets were met, and ends with one RESULT line.
//
//   bench_pipeline [seconds]   (default 10 per phase, after 1 s of warm-up)
//
// The phases run one after the other, not side by side: the platform gives
// each real-time encoder its share of the cores by how many are open in the
// process at once, so two streams at a time would change both.
//
// "drops" counts frames the pipeline let go: frames superseded in its
// one-frame mailbox, plus refreshes for which no sample arrived at all (the
// capture drops a frame when every pool buffer is held or its sample queue
// is full; the streams' own counters are not reachable through the
// pipeline, so the gaps in the logged display times stand for them).

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "bench/pipeline/bench_desktop.h"
#include "bench/pipeline/figures.h"
#include "bench/pipeline/pipeline_phase.h"
#include "bench/pipeline/single_session_phase.h"
#include "bench/support/seconds_argument.h"

using namespace pelio::bench;

namespace {

constexpr int64_t kWidth = 3024;
constexpr int64_t kHeight = 1890;
// The viewer session's default total bitrate.
constexpr double kBitrate = 30e6;
constexpr double kWarmupSeconds = 1.0;

const char* met(bool yes) { return yes ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  const std::optional<double> parsed = secondsArgument(argc, argv, "bench_pipeline");
  if (!parsed) return 2;
  const double seconds = *parsed;
  BenchDesktop desk(kWidth, kHeight);
  if (!desk.ok()) {
    std::fprintf(stderr, "bench_pipeline: %s\n", desk.error().c_str());
    return 2;
  }
  std::printf("bench_pipeline: %lld x %lld at 120 Hz, 420v, %.0f Mbit/s total, %.0f s per phase after %.0f s of "
              "warm-up\n",
              (long long)kWidth, (long long)kHeight, kBitrate / 1e6, seconds, kWarmupSeconds);
  std::printf("dropped = frames superseded in the one-frame mailbox + refreshes no sample came for (capture drops, "
              "from the gaps in the logged display times)\n");
  std::fflush(stdout);

  const PhaseFigures h264 = runPipelinePhase(desk, "h264", kBitrate, kWarmupSeconds, seconds);
  printPhase(h264);
  std::fflush(stdout);
  const PhaseFigures single = runSingleSessionPhase(desk, kBitrate, kWarmupSeconds, seconds);
  printPhase(single);
  std::fflush(stdout);
  const PhaseFigures hevc = runPipelinePhase(desk, "hevc", kBitrate, kWarmupSeconds, seconds);
  printPhase(hevc);

  const double p50 = percentile(h264.latencyMs, 50), p99 = percentile(h264.latencyMs, 99);
  const double singleP50 = percentile(single.latencyMs, 50);
  const double ratio = singleP50 > 0 ? p50 / singleP50 : 0;
  const double latePercent =
      h264.latencyMs.empty() ? 100 : 100.0 * double(h264.late()) / double(h264.latencyMs.size());
  // ru_maxrss is kept up lazily by the kernel: the highest second's sample
  // may lie a little above it.
  double peak = peakRssMB();
  for (const PhaseFigures* f : {&h264, &single, &hevc}) peak = std::max(peak, maxOf(f->rssMB));
  // Flat: the last second's resident memory within 5 % (at least 8 MB) of
  // the first's, in every phase.
  bool flat = true;
  for (const PhaseFigures* f : {&h264, &single, &hevc}) {
    if (f->rssMB.empty()) continue;
    const double first = f->rssMB.front(), last = f->rssMB.back();
    flat = flat && last - first <= std::max(8.0, first * 0.05);
  }
  std::printf("peak RSS %.1f MB (ru_maxrss %.1f MB)\n", peak, peakRssMB());
  std::printf("target h264 120 fps sustained with no frame dropped: %s (%.1f fps, %lld dropped)\n",
              met(h264.fps() >= 119 && h264.drops() == 0), h264.fps(), (long long)h264.drops());
  std::printf("target h264 under 1 %% late (> %.2f ms): %s (%.2f %%)\n", kLateMs, met(latePercent < 1), latePercent);
  std::printf("target two-stripe p50 at most 0.62 x the single session's: %s (%.2f ms / %.2f ms = %.3f)\n",
              met(ratio > 0 && ratio <= 0.62), p50, singleP50, ratio);
  std::printf("target hevc two stripes at least 60 fps: %s (%.1f fps)\n", met(hevc.fps() >= 60), hevc.fps());
  std::printf("target memory flat over each phase: %s\n", met(flat));
  std::printf("RESULT fps=%.1f p50ms=%.2f p99ms=%.2f singlep50ms=%.2f ratio=%.3f drops=%lld late=%lld hevcfps=%.1f "
              "rssmb=%.0f\n",
              h264.fps(), p50, p99, singleP50, ratio, (long long)h264.drops(), (long long)h264.late(), hevc.fps(),
              peak);
  const bool ran = h264.error.empty() && single.error.empty() && hevc.error.empty();
  return ran ? 0 : 1;
}
