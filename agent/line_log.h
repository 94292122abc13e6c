#pragma once

// An append-only text file written line by line on its own serial queue
// "log": lines reach the file whole and in the order of their write() calls.
// No rotation, no size limit, no flush; the file stays open for the life of
// the object. Failures are never reported: when the file cannot be opened
// every line is dropped.
//
// Threads: write() and drain() from any thread. `file_` is fixed at
// construction; its descriptor is written only by blocks on `q_`, each of
// which holds a reference, so lines queued when the object goes are still
// written.

#include <filesystem>
#include <memory>
#include <string>

#include "agent/file_io.h"
#include "platform/runtime/serial_queue.h"

namespace pelio {

class LineLog {
 public:
  // Creates the parent directory (ensureDir) and the file when missing, and
  // opens it for appending; a symlink or anything but a regular file at its
  // path leaves it closed.
  explicit LineLog(std::filesystem::path url);
  LineLog(const LineLog&) = delete;
  LineLog& operator=(const LineLog&) = delete;

  // Appends the line, adding "\n" when it lacks one; returns at once.
  void write(std::string line);

  // Waits at most `seconds` for the lines written so far to reach the file;
  // false when the deadline came first. For the exit routine, so the line
  // that explains an exit is not lost.
  bool drain(double seconds) const;

  const std::filesystem::path& url() const { return url_; }
  bool isOpen() const { return file_ != nullptr; }

 private:
  struct File;
  std::filesystem::path url_;
  plat::rt::SerialQueue q_;
  std::shared_ptr<const File> file_;
};

}  // namespace pelio
