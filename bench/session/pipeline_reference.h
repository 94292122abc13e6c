#pragma once

// The pipeline benchmark run as a child, for the reference figures of the
// same machine at the same moment: the stream pipeline alone on the same
// display size, rate, codec and bitrate, without the agent, the session or
// the virtual display around it.
//
//   PipelineReference before = runPipelineReference(10, dir / "before");
//   ... the measurement ...
//   PipelineReference ref = mean(before, runPipelineReference(10, dir / "after"));
//   if (ref.error.empty()) compare(ref.fps, ref.senderP50ms);
//
// Figures: "fps", "p50ms" and "p99ms" of its RESULT line (frames delivered
// per second; latency from the pipeline's log, capture to the last stripe
// out of its encoder), and the latency its h264 phase's sender reported
// (capture to the last stripe at the sender), which is what the session's
// sender measures, and the CPU time of its process per delivered frame in
// that phase.
//
// Run once before and once after what it is compared with, the mean of the
// two follows the machine's load as it drifts over the run.
//
// Threads: the calling thread; it blocks while the child runs (about three
// times `seconds` plus start-up).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelio::bench {

struct PipelineReference {
  std::string error;
  double fps = 0;
  double logP50ms = 0, logP99ms = 0;
  std::optional<double> senderP50ms, senderP99ms;
  std::optional<double> cpuMsPerFrame;
  std::vector<std::string> lines;  // everything it printed
};

// Its output goes to `stem` + ".out" and ".err".
PipelineReference runPipelineReference(double seconds, const std::filesystem::path& stem);

// The mean of each figure of two runs (a figure only one run has is taken
// as it is), their errors joined and their lines one after the other.
PipelineReference mean(const PipelineReference& a, const PipelineReference& b);

// The value of `key` in a line of "key=value" pairs separated by spaces.
std::optional<double> resultValue(const std::string& line, const std::string& key);

}  // namespace pelio::bench
