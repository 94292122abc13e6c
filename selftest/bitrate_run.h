#pragma once

// The arithmetic of the bitrate self-test (--selftest-bitrate): the asked
// rates of its command line, the swipe position of each frame, and one run
// per asked rate with its achieved rates, its summary line and its record
// in the final JSON line. Rates are measured against the synthetic 60-fps
// media time of the run's frames, not the wall clock.
//
//   askedRates("8,x,20,nan")                  // {8, 20}
//   BitrateRun run{20, {0, 0}};
//   run.stripeBytes = {150000, 90000}; run.frames = 60;
//   run.line("h264")  // h264 asked 20.0 Mbit/s: got 1.9 Mbit/s over 60 frames (stripes ["1.2", "0.7"])
//
// Plain values; one thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"

namespace pelio {

// The comma-separated pieces that read as finite numbers, in order; empty
// pieces and others ("x", "nan", "inf") are skipped.
std::vector<double> askedRates(std::string_view text);

// The swipe offset of frame number n (counted over the whole test): it
// climbs from 120 to 3840 in 32 frames and falls back to 0 in the next 32.
int64_t bitrateSwipeOffset(int64_t n);

struct BitrateRun {
  double askedMbps = 0;
  // Bytes of encoded output of each stripe, top stripe first.
  std::vector<int64_t> stripeBytes;
  // Frames encoded in the run; each lasts 1/60 s of media time.
  int64_t frames = 0;

  // Achieved rates over the run's media time; 0 for a run without frames.
  double gotMbps() const;
  std::vector<double> stripeMbps() const;

  // "<codec> asked <r> Mbit/s: got <achieved> Mbit/s over <frames> frames
  // (stripes ["<s0>", "<s1>"])", r the shortest decimal ("20.0"), the
  // achieved rates with one decimal.
  std::string line(std::string_view codec) const;
  // {"askedMbps", "frames", "gotMbps", "stripeMbps"}, the achieved rates
  // rounded to one decimal.
  plat::Dict record() const;
};

}  // namespace pelio
