#include "agent/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "agent/paths.h"
#include "agent/stderr_copy.h"

namespace pelio {

namespace {

std::atomic<LineLog*> madeLog{nullptr};

// Never destroyed: any thread may log while the process exits.
StderrCopy& stderrCopy() {
  static StderrCopy* copy = new StderrCopy(STDERR_FILENO);
  return *copy;
}

std::string linePrefix() { return isoNow() + " [" + std::to_string(::getpid()) + "] "; }

}  // namespace

std::string escapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", byte);
      out += buf;
    }
  }
  return out;
}

std::string IsoFormatter::string(std::chrono::system_clock::time_point t) const {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int milli = static_cast<int>(ms % 1000);
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  tm parts{};
  gmtime_r(&secs, &parts);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
           parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, milli);
  return buf;
}

const IsoFormatter& isoFormatter() {
  static const IsoFormatter formatter;
  return formatter;
}

std::string isoNow() { return isoFormatter().string(std::chrono::system_clock::now()); }

LineLog& agentLog() {
  // Never destroyed: any thread may log while the process exits.
  static LineLog* log = [] {
    auto* l = new LineLog(Paths::logs() / "agent.log");
    madeLog.store(l, std::memory_order_release);
    return l;
  }();
  return *log;
}

LineLog* agentLogIfMade() { return madeLog.load(std::memory_order_acquire); }

void log(std::string_view message) {
  std::string line = linePrefix() + escapeLogText(message);
  agentLog().write(line);
  line.push_back('\n');
  if (uint64_t missed = stderrCopy().write(line))
    agentLog().write(linePrefix() + kStderrDroppedLine + std::to_string(missed));
}

}  // namespace pelio
