/*
 * Keeps three parallel vectors, indexed by picture, that grow together under one lock, so a single
 * bounds check covers them all. A picture must be submitted before its output is reported, or that
 * output is dropped.
 */
#include "selftest/encoder_ledger.h"

#include <algorithm>

#include "agent/time_base.h"

namespace pelio {

void EncoderLedger::submitted(uint64_t ticks) {
  std::lock_guard<std::mutex> hold(lock_);
  submit_.push_back(ticks);
  output_.push_back(0);
  bytes_.push_back(0);
}

void EncoderLedger::output(int64_t index, uint64_t ticks, int64_t bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  if (index < 0 || static_cast<size_t>(index) >= output_.size()) return;
  output_[static_cast<size_t>(index)] = ticks;
  bytes_[static_cast<size_t>(index)] = bytes;
}

EncoderLedger::Summary EncoderLedger::summary() const {
  std::lock_guard<std::mutex> hold(lock_);
  Summary s;
  int64_t totalBytes = 0;
  for (size_t i = 0; i < output_.size(); ++i) {
    totalBytes += bytes_[i];
    // Zero ticks marks a picture still without output; it adds no latency entry.
    if (output_[i] == 0) continue;
    s.outputs += 1;
    s.latencyMs.push_back(ticksToNs(output_[i] - submit_[i]) / 1'000'000);
  }
  s.meanBytes = totalBytes / std::max<int64_t>(s.outputs, 1);
  return s;
}

}  // namespace pelio
