#pragma once

// The per-frame table of one pipeline: one row per accepted sample with its
// times and decisions and, per stripe, the outcome of its encoding. Every
// column is allocated once at creation, so the capture and encoder paths
// write it without allocating.
//
//   StreamLog log(8192, 2);
//   if (auto r = log.claim()) {
//     log.displayTime.set(*r, d); log.status.set(*r, s); ...
//     log.arrival.publish(*r, arrivalNs);     // last: the row is complete
//   }
//   writeFile(path, log.csv());
//
// Threads: claim(), count() and wraps are under `lock_`; n_ is also an
// atomic, so csv() may read it without the lock. Cells are atomics written
// by the one path that owns the row (frame columns on the pipeline's queue,
// stripe columns on the encoder output threads). Writer rule: a frame's row
// writes displayTime, status, phase and gen first and `arrival.publish`
// last; a reader that sees a non-zero `arrival.acquire(r)` sees those cells
// complete, so it may take rows while capture runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelio {

// `cap` cells of std::atomic<T>, each starting at `initial`.
template <class T>
class LogColumn {
 public:
  LogColumn(int64_t cap, T initial)
      : cap_(cap > 0 ? cap : 0), initial_(initial), cells_(std::make_unique<std::atomic<T>[]>(static_cast<size_t>(cap_))) {
    for (int64_t i = 0; i < cap_; ++i) cells_[static_cast<size_t>(i)].store(initial, std::memory_order_relaxed);
  }

  // Relaxed load; a row outside the column reads the initial value.
  T operator[](int64_t row) const {
    return inRange(row) ? cells_[static_cast<size_t>(row)].load(std::memory_order_relaxed) : initial_;
  }
  // Relaxed store; a row outside the column is ignored.
  void set(int64_t row, T v) {
    if (inRange(row)) cells_[static_cast<size_t>(row)].store(v, std::memory_order_relaxed);
  }
  // Release store: the row's earlier cells become visible with it.
  void publish(int64_t row, T v) {
    if (inRange(row)) cells_[static_cast<size_t>(row)].store(v, std::memory_order_release);
  }
  // Acquire load, pairing with publish().
  T acquire(int64_t row) const {
    return inRange(row) ? cells_[static_cast<size_t>(row)].load(std::memory_order_acquire) : initial_;
  }
  int64_t size() const { return cap_; }

 private:
  bool inRange(int64_t row) const { return row >= 0 && row < cap_; }

  int64_t cap_;
  T initial_;
  std::unique_ptr<std::atomic<T>[]> cells_;
};

inline constexpr std::string_view kStreamLogHeader =
    "row,phase,status,action,arrival_ns,display_time_ns,counter,commit_ns,frame,submit_ns,gen";
// Text reserved per claimed row by csv().
inline constexpr size_t kCsvCharsPerRow = 200;

class StreamLog {
 public:
  StreamLog(int64_t cap, int64_t stripes);
  StreamLog(const StreamLog&) = delete;
  StreamLog& operator=(const StreamLog&) = delete;

  // The next unused row; once all are used, row 0 again when wrapping
  // (the count restarts at 1), else nullopt. cap 0 never gives a row.
  std::optional<int64_t> claim();
  // Rows claimed since creation or the last wrap.
  int64_t count() const;
  void setWraps(bool wraps);
  bool wraps() const;
  int64_t cap() const { return cap_; }
  int64_t stripeCount() const { return static_cast<int64_t>(stripes.size()); }

  // The header line, then the rows [lower, upper) clamped to the rows in
  // use (all of them without a range), as decimal integers.
  std::string csv(std::optional<std::pair<int64_t, int64_t>> rows = std::nullopt) const;

  LogColumn<int8_t> phase, status, action;
  LogColumn<int64_t> gen;
  LogColumn<uint64_t> arrival, displayTime, commit, submit;
  LogColumn<int32_t> counter, frame;

  struct StripeColumns {
    explicit StripeColumns(int64_t cap);
    LogColumn<uint64_t> enc;
    LogColumn<int32_t> bytes;
    LogColumn<uint8_t> flags;
    LogColumn<int64_t> token;
    LogColumn<int32_t> vtStatus;
    LogColumn<uint32_t> info;
  };
  std::vector<StripeColumns> stripes;  // one per stripe

 private:
  const int64_t cap_;
  mutable std::mutex lock_;
  std::atomic<int64_t> n_{0};  // changed under lock_
  bool wraps_ = false;         // guarded by lock_
};

}  // namespace pelio
