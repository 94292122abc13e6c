#include "platform/oslog/logger.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/core/file_io.h"

namespace plat::oslog {
namespace {

// Process-wide log state, deliberately never destroyed so that threads still
// logging during exit never see it torn down.
struct LogState {
  std::mutex mutex;
  int fileFd = -1;                   // PLAT_LOG_FILE, opened on first use
  bool fileTried = false;
  std::vector<CaptureSink*> sinks;
  // Standard error as this log writes it (see writeStderr).
  int errFd = -1;                    // our own non-blocking opening of a pipe on fd 2
  dev_t errDev = 0;
  ino_t errIno = 0;
  uint64_t dropped = 0;              // lines standard error had no room for
};

LogState& state() {
  static LogState* s = new LogState;
  return *s;
}

std::string isoNow() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

// Writes what fits now; never waits. A pipe gets a descriptor of our own
// opened non-blocking (setting O_NONBLOCK on fd 2 itself would change the
// open file the parent and siblings share); a socket is sent to with
// MSG_DONTWAIT; files and terminals take a plain write. Returns the bytes
// written, or -1 when nothing could be.
ssize_t writeNow(LogState& s, const std::string& bytes) {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return -1;
  if (S_ISSOCK(st.st_mode)) {
    return ::send(STDERR_FILENO, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  if (S_ISFIFO(st.st_mode)) {
    // fd 2 may have been replaced since the last line.
    if (s.errFd < 0 || s.errDev != st.st_dev || s.errIno != st.st_ino) {
      if (s.errFd >= 0) ::close(s.errFd);
      s.errFd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      s.errDev = st.st_dev;
      s.errIno = st.st_ino;
    }
    if (s.errFd >= 0) return ::write(s.errFd, bytes.data(), bytes.size());
    // Without /proc: write only when the pipe has room for this line now.
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    if (bytes.size() > PIPE_BUF || ::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return -1;
  }
  return writeAll(STDERR_FILENO, bytes) ? static_cast<ssize_t>(bytes.size()) : -1;
}

// The stderr copy of one line: a reader that stops reading must not stall
// the thread that logs (the camera's engine queue, its feed thread). A line
// that does not fit is dropped and counted; once standard error takes lines
// again, one line says how many were lost. The log file keeps every line.
void writeStderr(LogState& s, const std::string& line) {
  if (s.dropped > 0) {
    std::string note = isoNow() + " plat.oslog[stderr] error: " + std::to_string(s.dropped) +
                       " log lines dropped while standard error was full\n";
    if (writeNow(s, note) != static_cast<ssize_t>(note.size())) {
      ++s.dropped;
      return;
    }
    s.dropped = 0;
  }
  if (writeNow(s, line) != static_cast<ssize_t>(line.size())) ++s.dropped;
}

}  // namespace

const char* levelName(Level level) { return level == Level::error ? "error" : "info"; }

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::info(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  log(Level::info, text);
}

void Logger::error(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  log(Level::error, text);
}

void Logger::log(Level level, std::string_view text) const {
  std::string line = isoNow() + " " + subsystem_ + "[" + category_ + "] " + levelName(level) +
                     ": " + std::string(text) + "\n";
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.fileTried) {
    s.fileTried = true;
    const char* path = std::getenv("PLAT_LOG_FILE");
    if (path && *path) s.fileFd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
  // A log has nowhere to report its own failure: a failed write is dropped.
  writeStderr(s, line);
  if (s.fileFd >= 0) writeAll(s.fileFd, line);
  if (!s.sinks.empty()) {
    Entry entry{subsystem_, category_, level, std::string(text)};
    for (CaptureSink* sink : s.sinks) sink->record(entry);
  }
}

CaptureSink::CaptureSink() {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sinks.push_back(this);
}

CaptureSink::~CaptureSink() {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sinks.erase(std::remove(s.sinks.begin(), s.sinks.end(), this), s.sinks.end());
}

void CaptureSink::record(const Entry& entry) { entries_.push_back(entry); }

std::vector<Entry> CaptureSink::entries() const {
  std::lock_guard<std::mutex> lock(state().mutex);
  return entries_;
}

size_t CaptureSink::count(std::string_view text) const {
  std::lock_guard<std::mutex> lock(state().mutex);
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                           [&](const Entry& e) { return e.text == text; }));
}

size_t CaptureSink::countContaining(std::string_view part) const {
  std::lock_guard<std::mutex> lock(state().mutex);
  return static_cast<size_t>(std::count_if(
      entries_.begin(), entries_.end(),
      [&](const Entry& e) { return e.text.find(part) != std::string::npos; }));
}

void CaptureSink::clear() {
  std::lock_guard<std::mutex> lock(state().mutex);
  entries_.clear();
}

}  // namespace plat::oslog
