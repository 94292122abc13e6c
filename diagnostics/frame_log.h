#pragma once

// The per-frame table of the measurement capture: a fixed number of rows,
// allocated once, one per screen sample while rows are left. The capture
// fills a row's sample columns, the run command's encoder hook its four
// encoder columns (encOut, encBytes, key, encStatus); at the end the table
// is rendered as the text of "frames.csv". Times are host ticks.
//
//   FrameLog log(4000);
//   if (auto i = log.claim()) { log.arrival[*i] = now(); log.phase[*i] = 1; }
//   ...                                   // capture stopped, encoder finished
//   writeFile(dir / kFramesFileName, log.csv());
//
// Threads: no lock. Rows are claimed and their sample columns written on
// the capture's queue alone; a row's encoder columns on the encoder's
// output thread alone. The count of rows is an atomic, so any thread may
// watch it grow (a row it names may still be being written). Every column is its own plain array (no packed
// bits, unlike std::vector<bool>), so the two writers never share a
// memory location.
// Readers (csv(), the cursor command's evaluation) run only after the
// capture has stopped, a synchronous empty block has passed its queue, and
// the encoder has finished.
//
// Destruction: the columns go with the log.

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/geometry.h"

namespace pelio {

inline constexpr std::string_view kFramesFileName = "frames.csv";
inline constexpr std::string_view kFrameLogHeader =
    "i,phase,status,display_time,arrival,pts,submit,enc_out,read_done,enc_bytes,enc_status,key,counter,ndirty,"
    "dirty,extra\n";

// One column: exactly the log's number of entries, made when the log is
// made and never grown, so a row is filled in place without allocating.
template <typename T>
class FrameColumn {
 public:
  FrameColumn(size_t size, T initial) : size_(size), values_(std::make_unique<T[]>(size)) {
    for (size_t i = 0; i < size_; ++i) values_[i] = initial;
  }
  // Precondition: i < size() (checked in debug builds).
  T& operator[](size_t i) {
    assert(i < size_);
    return values_[i];
  }
  const T& operator[](size_t i) const {
    assert(i < size_);
    return values_[i];
  }
  size_t size() const { return size_; }

 private:
  const size_t size_;
  std::unique_ptr<T[]> values_;
};

class FrameLog {
 public:
  // cap rows in their initial values; a negative cap counts as 0.
  explicit FrameLog(int64_t cap);
  FrameLog(const FrameLog&) = delete;
  FrameLog& operator=(const FrameLog&) = delete;

  int64_t cap() const { return cap_; }
  // Rows used so far, 0 ... cap(); any thread.
  int64_t n() const { return n_.load(std::memory_order_acquire); }
  // The next free row, advancing n(); none once the log is full. Only the
  // capture's queue calls it.
  std::optional<size_t> claim();

  // The whole table: kFrameLogHeader, then one line per used row.
  std::string csv() const;

  FrameColumn<int8_t> phase;         // phase label when the sample arrived
  FrameColumn<int8_t> status;        // the capture's frame status; -1: none delivered
  FrameColumn<uint64_t> displayTime;
  FrameColumn<uint64_t> arrival;
  FrameColumn<uint64_t> pts;         // 0 when the sample's time was not valid
  FrameColumn<uint64_t> submit;      // 0 when not submitted
  FrameColumn<uint64_t> encOut;
  FrameColumn<uint64_t> readDone;
  FrameColumn<int32_t> encBytes;
  FrameColumn<int32_t> encStatus;
  FrameColumn<bool> key;             // the encoded sample is a key frame
  FrameColumn<int64_t> counter;      // the small frame code; -1: none
  // Only rows the capture filled for complete frames; an entry may be an
  // empty list (the attachment was there but listed nothing).
  std::map<size_t, std::vector<plat::Rect>> dirty;
  std::map<size_t, std::string> extra;

 private:
  const int64_t cap_;
  std::atomic<int64_t> n_{0};  // written only by claim(), on the capture's queue
};

}  // namespace pelio
