/*
 * Samples one process's memory on a background thread and answers questions about past moments
 * from the list it builds. The thread and outside callers both go through sampleNow(), which
 * inserts in time order; at() relies on that order for its binary search, while peakMB() scans the
 * whole list.
 */
#include "bench/diagnostics/memory_watch.h"

#include <algorithm>
#include <chrono>

#include "agent/time_base.h"
#include "bench/support/process_memory.h"

namespace pelio::bench {

namespace {

constexpr std::chrono::milliseconds kPeriod{100};

}  // namespace

MemoryWatch::MemoryWatch(pid_t pid) : pid_(pid), thread_([this](std::stop_token stop) { loop(stop); }) {}

MemoryWatch::~MemoryWatch() {
  thread_.request_stop();
  thread_.join();
}

std::optional<MemoryWatch::Sample> MemoryWatch::sampleNow() {
  const uint64_t ticks = now();
  const std::optional<ProcessMemory> m = memoryOf(pid_);
  if (!m) return std::nullopt;
  const Sample s{ticks, m->residentMB, m->peakMB};
  std::lock_guard g(lock_);
  // Kept in time order whichever thread sampled first.
  samples_.insert(std::upper_bound(samples_.begin(), samples_.end(), s,
                                   [](const Sample& a, const Sample& b) { return a.ticks < b.ticks; }),
                  s);
  return s;
}

void MemoryWatch::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    sampleNow();
    std::unique_lock g(lock_);
    // The predicate is constantly false, so only the end of the period or a stop request ends the
    // wait; destruction need not sit out the 100 ms.
    wake_.wait_for(g, stop, kPeriod, [] { return false; });
  }
}

std::optional<MemoryWatch::Sample> MemoryWatch::at(uint64_t ticks) const {
  std::lock_guard g(lock_);
  auto after = std::upper_bound(samples_.begin(), samples_.end(), ticks,
                                [](uint64_t t, const Sample& s) { return t < s.ticks; });
  // With samples at 100 and 200 ticks, 200 gives the second, 150 the first and 99 nothing.
  if (after == samples_.begin()) return std::nullopt;
  return *(after - 1);
}

double MemoryWatch::peakMB() const {
  std::lock_guard g(lock_);
  double peak = 0;
  for (const Sample& s : samples_) peak = std::max(peak, s.peakMB);
  return peak;
}

}  // namespace pelio::bench
