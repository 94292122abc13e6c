#pragma once

// The capture monitor's tick measured in this process, as the stream
// command runs it: a virtual display of the default settings (1512 x 945
// pt, 2 pixels per point, 120 Hz), the motion helper stand-in moving on
// it, a stream pipeline with the command's default encoders over the
// socketless link, and a CaptureMonitor with "cvLink" on, ticked as its
// run() ticks it (a "start" probe, a tick every quarter second counted from
// the end of the last, a final tick) with each tick timed.
//
//   MonitorFigures f = runMonitorPhase(dir, 30);   // from a task; main serves
//   its loop printf("%.2f ms", percentile(f.tickMs, 99));
//
// The agent directories of this process must be set (setCommandLine)
// before; the helper comes from the build's bundle.
//
// Threads: blocking, on a task: the monitor's probes hop to the main
// thread, whose loop must run meanwhile (as the agent's does).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pelio::bench {

struct MonitorFigures {
  std::string error;           // empty when the phase ran
  std::vector<double> tickMs;  // each tick but the final one
  double finalTickMs = 0;
  int64_t rowsRead = 0;   // pipeline log rows the ticks took in
  bool recorder = false;  // the display link was recorded
  bool helperReady = false;
};

MonitorFigures runMonitorPhase(const std::filesystem::path& dir, double seconds);

}  // namespace pelio::bench
