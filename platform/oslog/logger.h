#pragma once

// The unified system log stand-in: entries carry a subsystem, a category and
// a level, and their values are always shown in full (nothing is redacted).
//
// Each entry becomes one line
//   "<ISO time> <subsystem>[<category>] <level>: <text>"
// written to standard error and, when PLAT_LOG_FILE names a file, appended
// to that file too. The standard error copy never blocks the caller: a line
// that does not fit (a reader that stopped reading a pipe) is dropped and
// counted, and one line reports the count once standard error drains. The
// file keeps every line.
//
// The entry points are printf-style and checked by the compiler. The original
// platform's "%{public}s" decorations are not accepted: callers write the
// plain conversion ("%s", "%ld", "%hhu"), which prints the value in full
// anyway, and keep -Wformat's checking.
//
// Threads: any thread may log; lines never interleave (one mutex around the
// writes and the capture sinks).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace plat::oslog {

enum class Level { info, error };

// "info" or "error", as the line spells the level.
const char* levelName(Level level);

struct Entry {
  std::string subsystem;
  std::string category;
  Level level = Level::info;
  std::string text;
};

class Logger {
 public:
  Logger(std::string subsystem, std::string category);

  void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void error(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // An already formatted text.
  void log(Level level, std::string_view text) const;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
};

// Records every entry logged anywhere in the process while it lives, for
// tests that check a line was written (once, or not at all). Sinks may nest;
// each sees the entries logged during its own life.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Entry> entries() const;
  // Entries whose text equals `text` exactly.
  size_t count(std::string_view text) const;
  // Entries whose text contains `part`.
  size_t countContaining(std::string_view part) const;
  void clear();

  // Called by the logger under its mutex.
  void record(const Entry& entry);

 private:
  std::vector<Entry> entries_;  // guarded by the log's mutex
};

}  // namespace plat::oslog
