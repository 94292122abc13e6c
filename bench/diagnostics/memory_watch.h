#pragma once

// The agent's resident memory followed through the benchmark: a sample
// every 100 ms, stamped in host ticks (the clock of the agent's phase
// starts), so a figure can be read at any moment afterwards, such as the
// end of a run's warmup phase.
//
//   MemoryWatch watch(world.agentPid());
//   ... commands ...
//   auto s = watch.at(run.from("motion"));   // the last sample before then
//   double peak = watch.peakMB();
//
// Threads: the samples are taken on a thread of the watch's own; every
// call may come from any thread (`lock_` guards the samples). Destruction
// stops the thread and waits for it.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pelio::bench {

class MemoryWatch {
 public:
  struct Sample {
    uint64_t ticks = 0;
    double residentMB = 0;
    double peakMB = 0;
  };

  explicit MemoryWatch(pid_t pid);
  ~MemoryWatch();
  MemoryWatch(const MemoryWatch&) = delete;
  MemoryWatch& operator=(const MemoryWatch&) = delete;

  // Takes one sample now (besides the periodic ones) and gives it.
  std::optional<Sample> sampleNow();
  // The last sample taken at or before `ticks`.
  std::optional<Sample> at(uint64_t ticks) const;
  // The highest resident size the process reached while watched (its own
  // high-water mark).
  double peakMB() const;

 private:
  void loop(std::stop_token stop);

  const pid_t pid_;
  mutable std::mutex lock_;
  std::condition_variable_any wake_;
  std::vector<Sample> samples_;  // guarded by lock_, in time order
  std::jthread thread_;          // last: it starts once the rest exists
};

}  // namespace pelio::bench
