#pragma once

// The texts the sharpen self-test prints about a plan run: one summary per
// row kind, the run's summary line, and the line of a stripe split after a
// burst. Numbers are written in their shortest decimal form (99.0, 38.27).
//
//   rowText(rows, "swipe-last")   // swipe-last 38.27 dB [38.1/30.02 412kB 7.5ms, 38.5/31.0 390kB 7.25ms]
//   rowText(rows, "sharpen-blink")  // "sharpen-blink: -" when no row has that kind
//
// Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"

namespace pelio {

// The kinds the summary line shows, in order.
const std::vector<std::string>& summaryKinds();

// The last row of that "kind": the kind, " ", its "psnrY" (the word null in
// angle brackets when null), " dB [", then per stripe entry "<psnrY>/
// <worstBlockY> <bytes / 1000>kB <encMs>ms" (each "-" when absent), joined
// by ", ", and "]". No such row: the kind followed by ": -".
std::string rowText(const plat::Array& rows, std::string_view kind);

struct SummaryLineParts {
  std::string codec;
  double mbps = 0;
  std::string planText;
  bool limits = false;
  bool split = false;
  const plat::Value* stripeMbps = nullptr;  // of the encoders' bitrate description; may be absent
  const plat::Array* rows = nullptr;
};

// "<codec> <mbps> Mbit/s <plan>[ limits][ split <stripeMbps>]: " and the
// rowText of every summary kind, joined by " | ".
std::string summaryLine(const SummaryLineParts& parts);

// "  <label>: split ["0.512", "0.488"] after burst bytes [61234, 40111]".
std::string splitLine(std::string_view label, const std::vector<double>& weights,
                      const std::vector<int64_t>& burstBytes);

}  // namespace pelio
