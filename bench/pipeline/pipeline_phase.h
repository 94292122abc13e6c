#pragma once

// One phase of the pipeline benchmark: the desktop's display captured in
// '420v' at 120 Hz, cut into streamStripes' two stripes, encoded by one
// real-time session per stripe with the viewer session's settings and sent
// over a real socket to the sender program, for a warm-up and then the
// measured span. Latency per frame comes from the pipeline's own log
// (capture arrival → the last stripe out of its encoder) and, capture →
// arrival at the sender, from the sender's summary.
//
//   PhaseFigures f = runPipelinePhase(desk, "h264", 30e6, 1.0, 10.0);
//
// Threads: blocking, on the calling thread (never the pipeline's queue).

#include <string>

#include "bench/pipeline/bench_desktop.h"
#include "bench/pipeline/figures.h"

namespace pelio::bench {

PhaseFigures runPipelinePhase(const BenchDesktop& desk, const std::string& codec, double bitrate, double warmup,
                              double seconds);

}  // namespace pelio::bench
