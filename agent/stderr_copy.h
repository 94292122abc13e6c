#pragma once

// The standard-error copy of the agent log's lines. A host that stops
// reading the agent's stderr pipe must not stop the agent: the descriptor is
// made non-blocking once, at construction, and a line that does not fit is
// dropped and counted instead of waiting for the reader. The agent log file
// keeps every line either way; the count tells the log that stderr missed
// some once a write gets through again.
//
//   StderrCopy copy(STDERR_FILENO);
//   if (uint64_t missed = copy.write(line)) note(missed);
//
// Threads: write() from any thread; `lock_` guards `dropped_` and `torn_`
// and keeps lines from different threads whole. The descriptor is not
// owned and never closed.

#include <cstdint>
#include <mutex>
#include <string_view>

namespace pelio {

class StderrCopy {
 public:
  // Sets O_NONBLOCK on `fd` (shared with whoever else holds the same open
  // file; for a regular file or a terminal that reads faster than we write
  // nothing changes).
  explicit StderrCopy(int fd);
  StderrCopy(const StderrCopy&) = delete;
  StderrCopy& operator=(const StderrCopy&) = delete;

  // Writes `line` (which carries its own "\n") without ever waiting. When it
  // got through and earlier lines had been dropped, returns how many were
  // (and starts counting afresh); else 0.
  uint64_t write(std::string_view line);

  // Lines dropped since the last write that got through.
  uint64_t dropped() const;

 private:
  const int fd_;
  mutable std::mutex lock_;
  uint64_t dropped_ = 0;  // guarded by lock_
  // A line longer than the pipe's free space was cut off after its first
  // part; the next write starts with "\n" so the tail of the stream stays
  // line by line. Guarded by lock_.
  bool torn_ = false;
};

}  // namespace pelio
