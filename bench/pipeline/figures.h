#pragma once

// What one phase of the pipeline benchmark measured, the process figures
// it is read from (CPU time, resident memory), and how it is printed.
//
//   PhaseFigures f;                      // filled by a phase
//   printPhase(f, kLateMs);              // its lines on standard output
//   double p50 = percentile(f.latencyMs, 50);
//
// Threads: plain values and functions of the calling thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/value.h"

namespace pelio::bench {

// One refresh period at 120 Hz: a frame later than this behind its capture
// is a frame the next one catches up with.
inline constexpr double kLateMs = 1000.0 / 120;

struct PhaseFigures {
  std::string name;
  std::string error;            // empty when the phase ran
  double seconds = 0;           // the measured span
  int64_t captured = 0;         // complete samples taken in during the span
  int64_t delivered = 0;        // frames sent whole (pipeline) or encoded (single session)
  int64_t superseded = 0;       // frames replaced in the one-frame mailbox
  int64_t missedRefreshes = 0;  // refreshes no sample came for (the capture dropped them)
  int64_t unchanged = 0;        // frames skipped as identical to the last one
  std::vector<double> latencyMs;  // per delivered frame: capture → last stripe out of its encoder
  std::vector<double> intakeMs;   // per delivered frame: capture → submission to the encoders
  double cpuSeconds = 0;          // of this process over the span
  std::vector<double> rssMB;      // resident memory at the end of each second
  std::optional<plat::Value> sender;  // the sender's summary (pipeline phases)

  double fps() const { return seconds > 0 ? double(delivered) / seconds : 0; }
  int64_t drops() const { return superseded + missedRefreshes; }
  int64_t late() const;
};

// Nearest-rank percentile (p in 0..100); 0 for no values.
double percentile(std::vector<double> values, double p);
double maxOf(const std::vector<double>& values);

// User + system CPU seconds of this process so far.
double cpuSeconds();
// Resident memory now, and the peak so far (ru_maxrss), in MB.
double rssMB();
double peakRssMB();
// Sleeps for `seconds`, sampling the resident memory at the end of each
// whole second; gives the samples and sets *elapsed to the time slept.
std::vector<double> sampleRssEachSecond(double seconds, double* elapsed);

// Refreshes missing between consecutive display times (host ns; zeros are
// skipped), at the given period.
int64_t missedRefreshes(const std::vector<uint64_t>& displayNs, double periodNs);

void printPhase(const PhaseFigures& f);

}  // namespace pelio::bench
