#pragma once

// The comparison for the stripes: the same moving display captured the
// same way ('420v', 120 Hz, a stream of its own) and encoded by ONE
// real-time H.264 session over the whole picture at the same total bitrate,
// made by the same stripe-encoder code with one stripe, so it has exactly
// the platform's real-time settings. Frames go through a one-frame mailbox
// as in the pipeline: while the session encodes, the newest frame waits and
// an older waiting one is superseded. Latency per frame is measured the
// pipeline's way: capture arrival → the encoder's output.
//
//   PhaseFigures f = runSingleSessionPhase(desk, 30e6, 1.0, 10.0);
//
// Threads: blocking, on the calling thread. The capture samples arrive on a
// serial queue of their own ("bench.single"), which owns the mailbox; the
// session's output thread records the latency and hands the completion to
// that queue.

#include "bench/pipeline/bench_desktop.h"
#include "bench/pipeline/figures.h"

namespace pelio::bench {

PhaseFigures runSingleSessionPhase(const BenchDesktop& desk, double bitrate, double warmup, double seconds);

}  // namespace pelio::bench
