#pragma once

// What one "run" command left in its results directory, read back for the
// benchmark's figures: the frame log ("frames.csv"), the helper's commits
// ("motion.csv"), and from the result the phase start times and the host
// timebase. All times are host ticks, the clock every process on the
// desktop shares.
//
//   RunFiles run = readRunFiles(result);
//   if (!run.error.empty()) fail(run.error);
//   double k = keepUp(run);                       // complete frames in motion
//   per commit std::vector<double> us = handlerCostUs(run);  // read_done −
//   arrival
//
// Plain values and functions of the calling thread.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/core/value.h"

namespace pelio::bench {

// The columns of a frame-log row the figures use.
struct FrameRow {
  int64_t phase = 0;
  int64_t status = -1;
  uint64_t arrival = 0, submit = 0, encOut = 0, readDone = 0;
};

struct RunFiles {
  std::string error;  // empty when everything was read
  std::vector<FrameRow> rows;
  std::vector<uint64_t> commits;               // helper commit ticks, ascending
  std::map<std::string, uint64_t> phaseStart;  // "warmup", "motion", "settle", "idle", "end"
  double nsPerTick = 1;

  // [start of `phase`, start of the next one) in ticks.
  uint64_t from(const std::string& phase) const;
  uint64_t to(const std::string& phase) const;
};

// The run's result as the agent wrote it ("dir", "phaseStartTicks",
// "timebase"), then its two files.
RunFiles readRunFiles(const plat::Value& result);

// Complete frames labelled motion per helper commit made in the motion
// phase; 0 without commits.
double keepUp(const RunFiles& run);
int64_t completeInMotion(const RunFiles& run);
int64_t commitsInMotion(const RunFiles& run);

// Per complete frame of the whole run: read_done − arrival, µs.
std::vector<double> handlerCostUs(const RunFiles& run);

// Per frame submitted in the motion phase that came out: enc_out − submit,
// ms.
std::vector<double> encoderLatencyMs(const RunFiles& run);

}  // namespace pelio::bench
