#pragma once

// What the encoder self-test records of its pictures: when each was
// submitted, when its output arrived and how big it was; and the summary
// it prints: outputs, latencies in milliseconds, mean size.
//
//   EncoderLedger ledger;
//   ledger.submitted(now());                  // picture 0, on the test's thread
//   ledger.output(0, ticks, bytes);           // from the encoder's output thread
//   auto s = ledger.summary();                // once every output has arrived
//
// Threads: submitted() on the test's thread and output() on the encoder's
// output thread, both under `lock_`; entries are added as pictures are
// submitted, so a large frame count costs memory only as the run gets that
// far.

#include <cstdint>
#include <mutex>
#include <vector>

namespace pelio {

class EncoderLedger {
 public:
  // The next picture (index = the number submitted before it) at `ticks`.
  void submitted(uint64_t ticks);
  // The output of picture `index` at `ticks` with `bytes` (0 when the
  // output carried none); an index never submitted is ignored.
  void output(int64_t index, uint64_t ticks, int64_t bytes);

  struct Summary {
    int64_t outputs = 0;            // pictures whose output arrived
    std::vector<double> latencyMs;  // submission to output, in picture order
    int64_t meanBytes = 0;          // all sizes ÷ max(outputs, 1), fraction dropped
  };
  Summary summary() const;

 private:
  mutable std::mutex lock_;
  std::vector<uint64_t> submit_;  // guarded by lock_
  std::vector<uint64_t> output_;  // guarded by lock_; 0 until the output arrives
  std::vector<int64_t> bytes_;    // guarded by lock_
};

}  // namespace pelio
